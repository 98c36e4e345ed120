import type { TFunction } from 'i18next';
import { Archive, RefreshCw } from 'lucide-react';
import { createContext, memo, useContext, useRef } from 'react';
import type { Language } from '../../i18n/i18n';
import type { CheckState } from '../../lib/grouping';
import { formatBytes, formatDateTime, shortenPath } from '../../lib/format';
import type { RestoreEntry } from '../../lib/types';
import type { RestoreStatus } from '../../stores/restoreStore';
import { Button } from '../../ui/Button';
import { Checkbox } from '../../ui/Checkbox';
import { mergeClasses } from '../../ui/mergeClasses';
import { useRowWindow } from '../../ui/rowWindow';
import { selectableRowClass } from '../../ui/interactionClasses';
import { entryBytes, formatPurgeCountdown, safetyBadge, type Tone } from './restoreModel';

/** The view's clock in whole seconds; only the countdown cells follow it, so a tick redraws no row. */
export const ClockContext = createContext(0);

// The fixed columns are as wide as their longest text in either language, so
// the name keeps room for "node_modules" under a project folder at 960 px.
const gridClass = 'grid grid-cols-[24px_minmax(0,1fr)_64px_68px_136px_100px_28px] items-center gap-2 px-3';
const headerTextClass = 'text-[11px] font-semibold uppercase tracking-[0.08em] text-muted-foreground';
const columns = [
  ['name', 'text-left'],
  ['type', 'text-center'],
  ['size', 'text-right'],
  ['deletedAt', 'text-right'],
  ['purgeCountdown', 'text-right'],
] as const;

const toneClasses: Record<Tone, string> = {
  success: 'border-(--success)/45 bg-(--success-soft) text-success',
  warning: 'border-(--warning)/45 bg-(--warning-soft) text-warning',
  danger: 'border-(--danger)/45 bg-(--danger-soft) text-danger',
};

/** Rows have one height, so the body draws only those in view (and a few around them). */
export const ROW_HEIGHT = 56;
const OVERSCAN = 6;
// Until the body has been laid out it is taken for sixteen rows high.
const HEIGHT_BEFORE_LAYOUT = 16 * ROW_HEIGHT;

// The rows take the table's `t` rather than asking i18next for one each: a
// filter change draws a whole screen of new rows.
function SafetyBadge({ level, t }: { level: unknown; t: TFunction }) {
  const badge = safetyBadge(level);
  return (
    <span
      className={mergeClasses(
        'orlo-restore-badge inline-flex min-w-14 items-center justify-center rounded-full border px-2 py-0.5 text-[11px] font-medium',
        toneClasses[badge.tone],
      )}
    >
      {t(badge.key)}
    </span>
  );
}

function Countdown({ entry, language, t }: { entry: RestoreEntry; language: Language; t: TFunction }) {
  const now = useContext(ClockContext);
  return (
    <span
      className="truncate text-right text-xs font-medium text-warning"
      title={t('workspace.restore.purgeAt', { deletedAt: formatDateTime(entry.expires_at, language) })}
    >
      {formatPurgeCountdown(entry, now, t)}
    </span>
  );
}

const RestoreRow = memo(function RestoreRow({
  entry,
  index,
  selected,
  busy,
  home,
  language,
  t,
  onToggle,
}: {
  entry: RestoreEntry;
  /** The row's place among all rows of the table, the header's being 1. */
  index: number;
  selected: boolean;
  busy: boolean;
  home: string | null;
  language: Language;
  t: TFunction;
  onToggle(id: string): void;
}) {
  const label = t('workspace.restore.selectEntryLabel', { title: entry.title });
  return (
    <div
      role="row"
      aria-label={label}
      aria-rowindex={index}
      title={entry.original_path}
      className={mergeClasses(
        gridClass,
        'h-14 cursor-default border-b border-border/60 last:border-b-0',
        selectableRowClass(selected),
        busy && 'pointer-events-none opacity-60',
      )}
      onClick={() => onToggle(entry.id)}
    >
      <span role="cell" className="flex items-center">
        <Checkbox
          checked={selected}
          disabled={busy}
          aria-label={label}
          onClick={(e) => e.stopPropagation()}
          onCheckedChange={() => onToggle(entry.id)}
        />
      </span>
      <span role="cell" className="flex min-w-0 flex-col">
        <span className="truncate text-sm font-semibold text-foreground">{entry.title}</span>
        <span className="truncate text-xs text-muted-foreground" title={entry.original_path}>
          {shortenPath(entry.original_path, home)}
        </span>
      </span>
      <span role="cell" className="flex justify-center">
        <SafetyBadge level={entry.safety_level} t={t} />
      </span>
      <span role="cell" className="text-right text-[13px] tabular-nums">
        {formatBytes(entryBytes(entry))}
      </span>
      <span role="cell" className="truncate text-right text-xs tabular-nums text-muted-foreground">
        {formatDateTime(entry.deleted_at, language)}
      </span>
      <span role="cell" className="flex min-w-0 justify-end">
        <Countdown entry={entry} language={language} t={t} />
      </span>
      <span role="cell" />
    </div>
  );
});

export interface RestoreTableProps {
  visible: readonly RestoreEntry[];
  selected: ReadonlySet<string>;
  listStatus: RestoreStatus;
  busy: boolean;
  allState: CheckState;
  /** The home folder as the backend named it, for "~". */
  home: string | null;
  language: Language;
  t: TFunction;
  onToggle(id: string): void;
  onToggleAll(): void;
  onRefresh(): void;
}

export function RestoreTable({
  visible,
  selected,
  listStatus,
  busy,
  allState,
  home,
  language,
  t,
  onToggle,
  onToggleAll,
  onRefresh,
}: RestoreTableProps) {
  const empty = listStatus === 'done' && visible.length === 0;
  const rowsShown = listStatus !== 'error';
  const shown = rowsShown ? visible : [];
  const body = useRef<HTMLDivElement>(null);
  const rows = useRowWindow({
    count: shown.length,
    rowHeight: ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollRef: body,
    heightBeforeLayout: HEIGHT_BEFORE_LAYOUT,
  });
  return (
    <div
      role="table"
      aria-label={t('workspace.restore.title')}
      aria-rowcount={shown.length + 1}
      className="glass-panel flex min-h-0 flex-1 flex-col overflow-hidden"
      data-testid="restore-table"
    >
      <div role="rowgroup" className="orlo-restore-gutter shrink-0 overflow-hidden border-b border-border">
        <div role="row" aria-rowindex={1} className={mergeClasses(gridClass, 'h-11')}>
          <span role="columnheader" className="flex items-center">
            <Checkbox
              checked={allState === 'checked' ? true : allState === 'indeterminate' ? 'indeterminate' : false}
              disabled={busy || allState === 'disabled'}
              aria-label={t('workspace.restore.selectAll')}
              onCheckedChange={onToggleAll}
            />
          </span>
          {columns.map(([key, align]) => (
            <span key={key} role="columnheader" className={mergeClasses(headerTextClass, 'truncate', align)}>
              {t(`workspace.restore.column.${key}`)}
            </span>
          ))}
          <span role="columnheader" className="flex justify-end">
            <Button
              variant="ghost"
              size="icon"
              className="size-7 min-h-0"
              aria-label={t('workspace.restore.refresh')}
              title={t('workspace.restore.refresh')}
              disabled={busy}
              onClick={onRefresh}
            >
              <RefreshCw aria-hidden />
            </Button>
          </span>
        </div>
      </div>
      {listStatus === 'loading' && (
        <p className="shrink-0 border-b border-border/60 py-4 text-center text-[13px] text-muted-foreground">
          {t('workspace.restore.loading')}
        </p>
      )}
      <div
        ref={body}
        role="rowgroup"
        className="orlo-restore-gutter min-h-0 flex-1 overflow-y-auto overscroll-contain"
        data-testid="restore-body"
      >
        {empty && (
          <div className="flex flex-col items-center justify-center gap-3 px-6 py-16 text-center" data-testid="restore-empty">
            <span className="flex size-14 items-center justify-center rounded-full bg-primary/10 text-primary">
              <Archive className="size-6" aria-hidden />
            </span>
            <p className="text-[15px] font-semibold">{t('workspace.restore.emptyTitle')}</p>
            <p className="max-w-[420px] text-[13px] text-muted-foreground">{t('workspace.restore.emptyDescription')}</p>
          </div>
        )}
        {rows.before > 0 && <div aria-hidden style={{ height: rows.before }} />}
        {rows.indexes.map((i) => (
          <RestoreRow
            key={shown[i]!.id}
            entry={shown[i]!}
            index={i + 2}
            selected={selected.has(shown[i]!.id)}
            busy={busy}
            home={home}
            language={language}
            t={t}
            onToggle={onToggle}
          />
        ))}
        {rows.after > 0 && <div aria-hidden style={{ height: rows.after }} />}
      </div>
    </div>
  );
}
