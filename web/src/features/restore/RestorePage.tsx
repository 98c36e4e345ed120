import { ArchiveRestore, ArrowLeft, CircleCheck, CircleX, RotateCcw, Trash2, TriangleAlert } from 'lucide-react';
import { useCallback, useDeferredValue, useEffect, useId, useMemo, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { currentLanguage } from '../../i18n/i18n';
import { formatBytes, prepareDateTimeFormat, shortenPath } from '../../lib/format';
import { checkState, toggleSelection } from '../../lib/grouping';
import type { RestoreEntry } from '../../lib/types';
import { flowStore } from '../../stores/flowStore';
import { homeStore } from '../../stores/homeStore';
import { restoreStore, type RestoreResult, type RestoreStatus } from '../../stores/restoreStore';
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '../../ui/alertDialog';
import { Button } from '../../ui/Button';
import { FailureList } from '../../ui/FailureList';
import { navItemClass } from '../../ui/interactionClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { ViewHeading } from '../../ui/ViewHeading';
import { entryBytes, sourceGroups, sourceKeyOf } from './restoreModel';
import { ClockContext, RestoreTable } from './RestoreTable';
import './restore.css';

// The page's first date formatter takes tens of milliseconds to make. Made as
// this module loads, a task of its own, it is not added to the first rows.
prepareDateTimeFormat(currentLanguage());

const ALL = 'all';

/** What the store last answered, as the view draws it. */
interface Listing {
  listStatus: RestoreStatus;
  errorMessage: string;
  result: RestoreResult | null;
  lastAction: 'restore' | 'delete';
  entries: RestoreEntry[];
}
// Until the first answer is drawn the view reads as listing: never an empty area.
const NOTHING_LISTED: Listing = { listStatus: 'loading', errorMessage: '', result: null, lastAction: 'restore', entries: [] };
const nowSeconds = () => Math.floor(Date.now() / 1000);

/** The clock in whole seconds, re-read every second while the view is shown. */
function useSecondsClock(): number {
  const [now, setNow] = useState(nowSeconds);
  useEffect(() => {
    const timer = setInterval(() => setNow(nowSeconds()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

function SourceButton({
  active,
  label,
  figures,
  icon,
  onClick,
}: {
  active: boolean;
  label: string;
  figures: string;
  icon: ReactNode;
  onClick(): void;
}) {
  return (
    <button
      type="button"
      aria-current={active ? 'true' : undefined}
      className={mergeClasses('flex h-10 w-full shrink-0 items-center gap-2 rounded-[8px] px-2 text-left', navItemClass(active))}
      onClick={onClick}
    >
      {icon}
      <span className="flex min-w-0 flex-1 flex-col leading-tight">
        <span className="truncate text-[13px] font-medium">{label}</span>
        <span className="truncate text-[11px] tabular-nums opacity-70">{figures}</span>
      </span>
    </button>
  );
}

// The banner's look by outcome: all done, some failed, or nothing done.
const bannerTones = {
  success: { box: 'border-(--success-border) bg-(--success-soft)', text: 'text-success', Icon: CircleCheck },
  warning: { box: 'border-(--warning-border) bg-(--warning-soft)', text: 'text-warning', Icon: TriangleAlert },
  danger: { box: 'border-(--danger-border) bg-(--danger-soft)', text: 'text-danger', Icon: CircleX },
} as const;

function Banner({
  errorMessage,
  result,
  lastAction,
}: {
  errorMessage: string;
  result: RestoreResult | null;
  lastAction: 'restore' | 'delete';
}) {
  const home = useStore(homeStore, (s) => s.home);
  const { t } = useTranslation();
  const lineId = useId();
  if (errorMessage) {
    return (
      <div
        role="alert"
        className="flex items-start gap-2 rounded-[10px] border border-(--danger-border) bg-(--danger-soft) px-3 py-2.5"
        data-testid="restore-error"
      >
        <TriangleAlert className="mt-0.5 size-4 shrink-0 text-danger" aria-hidden />
        <p className="min-w-0 text-[13px] text-danger [overflow-wrap:anywhere]">{errorMessage}</p>
      </div>
    );
  }
  if (!result) return null;
  const failedSuffix = result.failedCount > 0 ? t('workspace.restore.failedSuffix', { failed: result.failedCount }) : '';
  const text =
    lastAction === 'delete'
      ? t('workspace.restore.deleteResult', { deleted: result.deletedCount, failedSuffix })
      : t('workspace.restore.result', { restored: result.restoredCount, failedSuffix });
  const done = result.restoredCount + result.deletedCount;
  const outcome = result.failedCount === 0 ? 'success' : done === 0 ? 'danger' : 'warning';
  const tone = bannerTones[outcome];
  const failures = result.failures ?? [];
  return (
    <div
      // A failure is announced as one; a plain success politely.
      {...(outcome === 'success' ? { 'aria-live': 'polite' as const } : { role: 'alert' })}
      className={mergeClasses('flex shrink-0 flex-col gap-2 rounded-[10px] border px-3 py-2.5', tone.box)}
      data-testid="restore-outcome"
      data-outcome={outcome}
    >
      <div className="flex items-center gap-2">
        <tone.Icon className={mergeClasses('size-4 shrink-0', tone.text)} aria-hidden />
        <p id={lineId} className={mergeClasses('min-w-0 text-[13px]', tone.text)} data-testid="restore-result">
          {text}
        </p>
      </div>
      <FailureList
        labelledBy={lineId}
        className="max-h-28 pl-6"
        data-testid="restore-failures"
        items={failures.map((f) => ({
          key: f.id,
          name: f.title,
          detail: f.originalPath ? shortenPath(f.originalPath, home) : undefined,
          message: f.message,
        }))}
      />
    </div>
  );
}

export default function RestorePage() {
  // The hook draws the view again when the language changes.
  const { t } = useTranslation();
  const language = currentLanguage();
  const listStatus = useStore(restoreStore, (s) => s.listStatus);
  const applyStatus = useStore(restoreStore, (s) => s.applyStatus);
  const errorMessage = useStore(restoreStore, (s) => s.errorMessage);
  const result = useStore(restoreStore, (s) => s.result);
  const entries = useStore(restoreStore, (s) => s.entries);
  const selectedIds = useStore(restoreStore, (s) => s.selectedIds);
  const home = useStore(homeStore, (s) => s.home);
  const onBack = useStore(flowStore, (s) => s.closeRestore);

  const [filter, setFilter] = useState(ALL);
  const [deleteConfirmOpen, setDeleteConfirmOpen] = useState(false);
  const [deleteTarget, setDeleteTarget] = useState({ count: 0, bytes: 0 });
  // What the success banner names when its counts cannot tell.
  const [lastAction, setLastAction] = useState<'restore' | 'delete'>('restore');
  const now = useSecondsClock();

  // Opening the view through the flow has asked already, as the change began.
  useEffect(() => {
    if (restoreStore.getState().listStatus === 'idle') void restoreStore.getState().fetchList();
  }, []);

  // Controls follow the store at once. What an answer brings (the listing, the
  // banner) reaches the sidebar and the table in a transition of their own, and
  // so does a new filter reach the table: the frame and the pressed source
  // button are drawn first, and a screen of new rows never holds up the page.
  // Select all acts on the rows shown.
  const busy = listStatus === 'loading' || applyStatus === 'loading';
  const answered = useMemo<Listing>(
    () => ({ listStatus, errorMessage, result, lastAction, entries }),
    [listStatus, errorMessage, result, lastAction, entries],
  );
  const shown = useDeferredValue(answered, NOTHING_LISTED);
  const listed = shown.entries;
  const label = useCallback((key: string) => t(key), [t]);
  const groups = useMemo(() => sourceGroups(listed, label, language), [listed, label, language]);

  // A group that no longer holds an entry hands the view back to all entries.
  const activeFilter = filter !== ALL && !groups.some((g) => g.key === filter) ? ALL : filter;
  if (activeFilter !== filter) setFilter(ALL);

  const tableFilter = useDeferredValue(activeFilter);
  const visible = useMemo(
    () => (tableFilter === ALL ? listed : listed.filter((e) => sourceKeyOf(e.rule_id) === tableFilter)),
    [listed, tableFilter],
  );
  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);
  const visibleIds = useMemo(() => visible.map((e) => e.id), [visible]);
  const allState = checkState(visibleIds, selected);
  const totalBytes = useMemo(() => listed.reduce((n, e) => n + entryBytes(e), 0), [listed]);
  const selectedBytes = useMemo(() => listed.reduce((n, e) => (selected.has(e.id) ? n + entryBytes(e) : n), 0), [listed, selected]);
  const figures = (count: number, bytes: number) => `${count} · ${formatBytes(bytes)}`;
  const actionsDisabled = busy || selectedIds.length === 0;

  const toggle = useCallback((id: string) => restoreStore.getState().toggleEntry(id), []);
  const toggleAll = () => {
    const { selectedIds: current, setSelectedIds } = restoreStore.getState();
    setSelectedIds(toggleSelection(current, new Set(current), visibleIds));
  };
  const restoreSelected = () => {
    // A second press of a double click may arrive before the button is drawn disabled.
    const { listStatus: listing, applyStatus: applying } = restoreStore.getState();
    if (listing === 'loading' || applying === 'loading') return;
    setLastAction('restore');
    void restoreStore.getState().applyRestore();
  };
  const requestDelete = () => {
    setDeleteTarget({ count: selectedIds.length, bytes: selectedBytes });
    setDeleteConfirmOpen(true);
  };
  const confirmDelete = () => {
    setDeleteConfirmOpen(false);
    setLastAction('delete');
    void restoreStore.getState().deleteSelected();
  };

  return (
    <div className="orlo-command-ui orlo-settings-layout h-full w-full" data-testid="restore-page">
      <aside className="orlo-settings-sidebar flex min-h-0 flex-col gap-3 border-r border-border">
        <Button variant="ghost" className="h-8 w-full justify-start px-2 text-[13px] font-semibold" onClick={onBack}>
          <ArrowLeft aria-hidden />
          {t('workspace.common.back')}
        </Button>
        <nav
          aria-label={t('workspace.restore.openRestore')}
          className="orlo-restore-sources flex min-h-0 flex-1 flex-col gap-1 overflow-y-auto"
        >
          <SourceButton
            active={activeFilter === ALL}
            label={t('workspace.restore.trashItems')}
            figures={figures(listed.length, totalBytes)}
            icon={<ArchiveRestore className="size-4 shrink-0" aria-hidden />}
            onClick={() => setFilter(ALL)}
          />
          {groups.map((group) => (
            <SourceButton
              key={group.key}
              active={activeFilter === group.key}
              label={t(group.key)}
              figures={figures(group.count, group.bytes)}
              icon={<span className="mx-1 size-2 shrink-0 rounded-full border-[1.5px] border-current" aria-hidden />}
              onClick={() => setFilter(group.key)}
            />
          ))}
        </nav>
        <div className="flex shrink-0 flex-col gap-2 border-t border-border pt-3" data-testid="restore-selection">
          <div className="flex items-center justify-between gap-2 text-xs">
            <span className="text-muted-foreground">{t('workspace.restore.selected')}</span>
            <span className="font-medium tabular-nums" data-testid="restore-selected-figures">
              {figures(selectedIds.length, selectedBytes)}
            </span>
          </div>
          <Button size="sm" className="w-full" disabled={actionsDisabled} onClick={restoreSelected}>
            <RotateCcw aria-hidden />
            {applyStatus === 'loading' ? t('workspace.restore.restoring') : t('workspace.restore.restoreSelected')}
          </Button>
          <Button size="sm" variant="destructive" className="w-full" disabled={actionsDisabled} onClick={requestDelete}>
            <Trash2 aria-hidden />
            {t('workspace.restore.deleteSelected')}
          </Button>
        </div>
      </aside>
      <main className="orlo-settings-main gap-4 px-4 pb-4 pt-8">
        <header className="flex min-w-0 shrink-0 items-baseline gap-3">
          <ViewHeading className="shrink-0 text-2xl font-semibold">{t('workspace.restore.title')}</ViewHeading>
          <p className="min-w-0 truncate text-[13px] text-muted-foreground">{t('workspace.restore.subtitle')}</p>
        </header>
        <Banner errorMessage={shown.errorMessage} result={shown.result} lastAction={shown.lastAction} />
        <ClockContext.Provider value={now}>
          <RestoreTable
            visible={visible}
            selected={selected}
            listStatus={shown.listStatus}
            busy={busy}
            allState={allState}
            home={home}
            language={language}
            t={t}
            onToggle={toggle}
            onToggleAll={toggleAll}
            onRefresh={() => void restoreStore.getState().fetchList()}
          />
        </ClockContext.Provider>
      </main>
      <AlertDialog open={deleteConfirmOpen} onOpenChange={setDeleteConfirmOpen}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{t('workspace.restore.deleteConfirmTitle')}</AlertDialogTitle>
            <AlertDialogDescription>
              {t('workspace.restore.deleteConfirmDescription', {
                count: deleteTarget.count,
                size: formatBytes(deleteTarget.bytes),
              })}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>{t('workspace.common.cancel')}</AlertDialogCancel>
            <AlertDialogAction onClick={confirmDelete}>{t('workspace.restore.deleteConfirmAction')}</AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
