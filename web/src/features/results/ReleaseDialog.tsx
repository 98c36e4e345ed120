import { ArchiveRestore, Check, LoaderCircle, RotateCcw, TriangleAlert } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { displayPath, formatBytes } from '../../lib/format';
import { homeStore } from '../../stores/homeStore';
import type { CleanupDialog } from '../../stores/reclaimStore';
import { Button } from '../../ui/Button';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '../../ui/dialog';
import { FailureList } from '../../ui/FailureList';
import { mergeClasses } from '../../ui/mergeClasses';
import { dialogFigures, wholeNonNegative } from './resultsModel';

export interface ReleaseDialogProps {
  dialog: CleanupDialog;
  onCancelCleanup(): void;
  onReturnHome(): void;
  onOpenRestore(): void;
}

// The dialog closes only when the run returns to idle: Escape and presses
// outside are refused.
const keepOpen = (event: Event) => event.preventDefault();

// Each face's title takes the focus: from there a screen reader reads the face
// and Tab reaches its buttons, and no key pressed on "Release Now" lands on
// "Stop release".
const faceTitleClass = 'outline-none';

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex min-w-0 flex-col gap-0.5 rounded-[8px] bg-muted/40 px-2.5 py-2">
      <span className="truncate text-[11px] text-muted-foreground">{label}</span>
      <span className="text-sm font-semibold tabular-nums">{value}</span>
    </div>
  );
}

function RunningFace({ dialog, onCancelCleanup }: Pick<ReleaseDialogProps, 'dialog' | 'onCancelCleanup'>) {
  const { t } = useTranslation();
  const { progress } = dialog;
  const { percent, remaining, elapsed } = dialogFigures(progress);
  return (
    <div className="flex flex-col gap-4" data-face="running">
      <div className="flex flex-col items-center gap-1.5 text-center">
        <LoaderCircle className="size-8 animate-spin text-primary" aria-hidden />
        <DialogTitle tabIndex={-1} className={faceTitleClass}>
          {t('workspace.cleaning.title')}
        </DialogTitle>
        <DialogDescription>{t('workspace.cleaning.subtitle')}</DialogDescription>
      </div>
      <div className="flex flex-col gap-1.5">
        <div
          className="h-2 overflow-hidden rounded-full bg-muted"
          role="progressbar"
          aria-label={t('workspace.cleaning.title')}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <div className="h-full rounded-full bg-primary transition-[width] duration-200 ease-out" style={{ width: `${percent}%` }} />
        </div>
        <div className="flex items-center justify-between text-xs text-muted-foreground">
          <span className="tabular-nums" data-testid="release-percent">
            {percent}%
          </span>
          <span>{t('workspace.cleaning.completedItems', { count: wholeNonNegative(progress.completedItems) })}</span>
        </div>
      </div>
      <div className="flex flex-col gap-2 rounded-[10px] border border-border px-3 py-2.5">
        <p className="truncate font-mono text-[11px] text-muted-foreground" data-testid="release-current-item">
          {progress.currentItem ? progress.currentItem : t('workspace.cleaning.preparingPath')}
        </p>
        <div className="grid grid-cols-3 gap-2">
          <Figure label={t('workspace.cleaning.remainingEntries')} value={String(remaining)} />
          <Figure label={t('workspace.cleaning.releasedSpaceLabel')} value={formatBytes(progress.completedBytes)} />
          <Figure label={t('workspace.cleaning.elapsedTime')} value={elapsed} />
        </div>
      </div>
      <div className="flex justify-center">
        <Button variant="destructive" size="sm" onClick={onCancelCleanup}>
          {t('workspace.cleaning.stop')}
        </Button>
      </div>
    </div>
  );
}

function DoneFace({ dialog, onReturnHome, onOpenRestore }: Omit<ReleaseDialogProps, 'onCancelCleanup'>) {
  const { t } = useTranslation();
  const failedLineId = useId();
  const { elapsed } = dialogFigures(dialog.progress);
  const home = useStore(homeStore, (s) => s.home);
  const failed = wholeNonNegative(dialog.failedCount);
  // Some items stayed where they were: the face says so before anything else.
  const warned = failed > 0;
  return (
    <div className="flex flex-col items-center gap-4 text-center" data-face="done" data-outcome={warned ? 'warning' : 'success'}>
      <span
        className={mergeClasses(
          'flex size-12 items-center justify-center rounded-full border',
          warned ? 'border-warning bg-warning-soft text-warning' : 'border-success bg-success-soft text-success',
        )}
        data-testid="release-outcome-icon"
      >
        {warned ? <TriangleAlert className="size-6" aria-hidden /> : <Check className="size-6" aria-hidden />}
      </span>
      <DialogTitle tabIndex={-1} className={faceTitleClass}>
        {t('workspace.cleanupSuccess.title')}
      </DialogTitle>
      <DialogDescription>
        {t('workspace.cleanupSuccess.reclaimedPrefix')}{' '}
        <strong className="font-bold text-primary" data-testid="release-reclaimed">
          {formatBytes(dialog.reclaimedBytes)}
        </strong>{' '}
        {t('workspace.cleanupSuccess.reclaimedSuffix')}
      </DialogDescription>
      <div className="grid w-full grid-cols-2 gap-2 text-left">
        <Figure label={t('workspace.cleaning.processedEntries')} value={String(wholeNonNegative(dialog.progress.completedItems))} />
        <Figure label={t('workspace.cleaning.elapsedTime')} value={elapsed} />
      </div>
      {warned && (
        <div
          className="flex w-full flex-col gap-2 rounded-[10px] border border-warning bg-warning-soft px-3 py-2.5 text-left"
          data-testid="release-failed"
        >
          <p id={failedLineId} className="text-xs font-medium text-warning">
            {t('workspace.cleanupSuccess.failedCount', { count: failed })}
          </p>
          <FailureList
            labelledBy={failedLineId}
            mono
            data-testid="release-failures"
            items={dialog.failures.map((f) => ({ key: f.findingId, name: displayPath(f.path, home), message: f.message }))}
          />
        </div>
      )}
      <div className="flex w-full justify-center gap-2">
        <Button variant="outline" size="sm" onClick={onReturnHome}>
          {t('workspace.cleanupSuccess.returnHome')}
        </Button>
        <Button size="sm" onClick={onOpenRestore}>
          <ArchiveRestore />
          {t('workspace.cleanupSuccess.openRestoreCenter')}
        </Button>
      </div>
    </div>
  );
}

function ErrorFace({ dialog, onReturnHome }: Pick<ReleaseDialogProps, 'dialog' | 'onReturnHome'>) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col gap-3" data-face="error">
      <DialogTitle tabIndex={-1} className={faceTitleClass}>
        {t('workspace.cleanupSuccess.releaseFailed')}
      </DialogTitle>
      <DialogDescription className="[overflow-wrap:anywhere]">{dialog.errorMessage}</DialogDescription>
      <div className="flex justify-end">
        <Button variant="outline" size="sm" onClick={onReturnHome}>
          <RotateCcw />
          {t('workspace.cleanupSuccess.returnHome')}
        </Button>
      </div>
    </div>
  );
}

/** The modal that follows a release from "Release Now" until the user leaves it. */
export function ReleaseDialog(props: ReleaseDialogProps) {
  const { status } = props.dialog;
  const open = status === 'running' || status === 'done' || status === 'error';
  // While the panel fades out, it keeps the face it last showed.
  const [shown, setShown] = useState(props.dialog);
  if (open && shown !== props.dialog) setShown(props.dialog);
  const face = open ? props.dialog : shown;

  const content = useRef<HTMLDivElement>(null);
  const focusTitle = () => content.current?.querySelector<HTMLElement>('[data-slot="dialog-title"]')?.focus();
  // A new face replaces the one that held the focus.
  const lastFace = useRef<CleanupDialog['status'] | null>(null);
  useEffect(() => {
    if (open && lastFace.current !== null && lastFace.current !== status) focusTitle();
    lastFace.current = open ? status : null;
  }, [open, status]);

  return (
    <Dialog open={open}>
      <DialogContent
        ref={content}
        className="w-[min(92vw,520px)]"
        data-testid="release-dialog"
        data-status={status}
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          focusTitle();
        }}
        onEscapeKeyDown={keepOpen}
        onPointerDownOutside={keepOpen}
        onInteractOutside={keepOpen}
      >
        {face.status === 'running' && <RunningFace dialog={face} onCancelCleanup={props.onCancelCleanup} />}
        {face.status === 'done' && <DoneFace dialog={face} onReturnHome={props.onReturnHome} onOpenRestore={props.onOpenRestore} />}
        {face.status === 'error' && <ErrorFace dialog={face} onReturnHome={props.onReturnHome} />}
      </DialogContent>
    </Dialog>
  );
}
