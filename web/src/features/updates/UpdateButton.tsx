import { CircleX, Download, RefreshCw, RotateCw, type LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../ui/Button';
import { mergeClasses } from '../../ui/mergeClasses';
import { describeUpdate, isShown, type UpdateIcon, type UpdatePlacement, type UpdateTone } from './updateView';
import { useUpdater } from './useUpdater';

export interface UpdateButtonProps {
  autoCheckEnabled?: boolean;
  placement?: UpdatePlacement;
}

const icons: Record<UpdateIcon, LucideIcon> = { refresh: RefreshCw, download: Download, restart: RotateCw, failed: CircleX };

const tones: Record<UpdateTone, string> = {
  muted: 'text-muted-foreground',
  primary: 'text-primary',
  success: 'text-success',
  destructive: 'text-destructive',
};

const placements: Record<UpdatePlacement, { variant: 'command' | 'outline'; className: string }> = {
  topbar: { variant: 'command', className: 'h-8 px-2 text-[11px]' },
  settings: { variant: 'outline', className: 'h-7 px-2.5 text-[11px]' },
};

/**
 * The one way to check for, install and apply an update. In the toolbar it
 * shows itself only when there is something to act on; its state lives and
 * ends with the mounted control, hidden or not.
 */
export function UpdateButton({ autoCheckEnabled = false, placement = 'topbar' }: UpdateButtonProps) {
  const { t } = useTranslation();
  const updater = useUpdater(autoCheckEnabled);
  if (!isShown(updater.state, placement)) return null;
  const view = describeUpdate(updater);
  const Icon = icons[view.icon];
  const look = placements[placement];
  return (
    <div className="flex items-center gap-2" data-testid={`update-control-${placement}`}>
      {placement === 'settings' && updater.currentVersion !== '' && (
        <span className="text-xs font-medium tabular-nums text-muted-foreground" data-testid="update-current-version">
          v{updater.currentVersion}
        </span>
      )}
      <Button
        variant={look.variant}
        size="sm"
        className={mergeClasses('min-w-0 gap-1.5', look.className, tones[view.tone])}
        title={t(view.tooltipKey, view.params)}
        disabled={view.busy}
        aria-busy={view.busy || undefined}
        data-state={updater.state}
        onClick={updater.press}
      >
        <Icon className={view.busy ? 'animate-spin' : undefined} strokeWidth={1.9} aria-hidden />
        <span>{t(view.labelKey, view.params)}</span>
      </Button>
    </div>
  );
}
