import { ArchiveRestore, Cog } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../ui/Button';

export interface WindowToolbarProps {
  autoUpdateEnabled: boolean;
  onOpenRestore(): void;
  onOpenSettings(): void;
}

/**
 * The controls over the workspace's top right-hand corner. It sits above the
 * window's drag strip, so a press on a button never starts a window drag.
 */
export function WindowToolbar({ onOpenRestore, onOpenSettings }: WindowToolbarProps) {
  const { t } = useTranslation();
  return (
    <div className="orlo-window-toolbar z-20 flex items-center gap-2.5" data-testid="window-toolbar">
      {/* The update control takes the first place here. */}
      <Button
        variant="command"
        size="icon"
        className="orlo-toolbar-button"
        aria-label={t('workspace.restore.openRestore')}
        onClick={onOpenRestore}
      >
        <ArchiveRestore size={16} strokeWidth={1.9} aria-hidden />
      </Button>
      <Button
        variant="command"
        size="icon"
        className="orlo-toolbar-button"
        aria-label={t('settings.openSettings')}
        onClick={onOpenSettings}
      >
        <Cog size={16} strokeWidth={1.9} aria-hidden />
      </Button>
    </div>
  );
}
