import { ArchiveRestore, Cog } from 'lucide-react';
import { Suspense } from 'react';
import { useTranslation } from 'react-i18next';
import { LookButton } from '../../ui/buttonLook';
import type { UpdateControl } from '../../ui/updateControl';

export interface WindowToolbarProps {
  autoUpdateEnabled: boolean;
  /** Loads on its own; it is hidden in most of its states. */
  updateControl: UpdateControl;
  onOpenRestore(): void;
  onOpenSettings(): void;
}

/**
 * The controls over the workspace's top right-hand corner. It sits above the
 * window's drag strip, so a press on a button never starts a window drag.
 */
export function WindowToolbar({ autoUpdateEnabled, updateControl: UpdateButton, onOpenRestore, onOpenSettings }: WindowToolbarProps) {
  const { t } = useTranslation();
  const buttons = [
    { label: 'workspace.restore.openRestore', Icon: ArchiveRestore, onPress: onOpenRestore },
    { label: 'settings.openSettings', Icon: Cog, onPress: onOpenSettings },
  ] as const;
  return (
    <div className="orlo-window-toolbar z-20 flex items-center gap-2.5" data-testid="window-toolbar">
      <Suspense fallback={null}>
        <UpdateButton placement="topbar" autoCheckEnabled={autoUpdateEnabled} />
      </Suspense>
      {buttons.map(({ label, Icon, onPress }) => (
        <LookButton key={label} variant="command" size="icon" className="orlo-toolbar-button" aria-label={t(label)} onClick={onPress}>
          <Icon size={16} strokeWidth={1.9} aria-hidden />
        </LookButton>
      ))}
    </div>
  );
}
