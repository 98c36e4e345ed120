import type { TFunction } from 'i18next';
import { memo, useMemo } from 'react';
import { displayPath, formatBytes, formatDate, shortenPath } from '../../lib/format';
import { copyText, openPath } from '../../lib/system';
import type { DevelopmentCacheScanItem } from '../../lib/types';
import { selectableRowClass } from '../../ui/interactionClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { RowCheckbox } from './RowCheckbox';

// Failures of the system calls are not the view's to report.
const ignore = () => undefined;

// The icons are masks of the button's own pseudo-element (results.css): an
// icon tree per button was most of a row's nodes.
const actionClass = 'orlo-icon-action size-6 rounded-[6px]';

// Both act on the finding's own path, never its shortened text.
const actions = [
  { iconClass: 'orlo-results-open-icon', titleKey: 'workspace.results.openPath', labelKey: 'workspace.results.openPathLabel', run: openPath },
  { iconClass: 'orlo-results-copy-icon', titleKey: 'workspace.results.copyPath', labelKey: 'workspace.results.copyPathLabel', run: copyText },
] as const;

const rowBase =
  'orlo-results-row grid grid-cols-[20px_minmax(0,1fr)_minmax(54px,auto)_24px_24px_76px] items-center gap-2 rounded-[8px] py-1 pl-2 pr-1 text-xs';

// The four looks of a row, merged once: a tick redraws many rows at a time.
const rowClasses = [false, true].map((ticked) =>
  [false, true].map((enabled) => mergeClasses(rowBase, selectableRowClass(ticked), !enabled && 'opacity-65')),
);
const pathClass = [false, true].map((enabled) => mergeClasses('min-w-0 truncate font-mono text-[12px]', enabled && 'cursor-pointer'));
const sizeClass = [false, true].map((enabled) =>
  mergeClasses('text-right tabular-nums text-muted-foreground', enabled && 'cursor-pointer'),
);

/** Everything of a row but its check box: it stays as drawn when only the selection moves. */
const RowCells = memo(function RowCells({
  finding,
  home,
  labelFor,
  t,
}: {
  finding: DevelopmentCacheScanItem;
  home: string | null;
  labelFor: string | undefined;
  t: TFunction;
}) {
  const shown = displayPath(finding.path, home);
  const enabled = labelFor !== undefined ? 1 : 0;
  return (
    <>
      <label data-path-tip={shown} htmlFor={labelFor} className={pathClass[enabled]}>
        {shortenPath(finding.path, home)}
      </label>
      <label htmlFor={labelFor} className={sizeClass[enabled]}>
        {formatBytes(finding.size_bytes)}
      </label>
      {actions.map(({ iconClass, titleKey, labelKey, run }) => (
        <button
          key={titleKey}
          type="button"
          className={`${actionClass} ${iconClass}`}
          title={t(titleKey)}
          aria-label={t(labelKey, { path: shown })}
          onClick={() => void run(finding.path).catch(ignore)}
        />
      ))}
      <span className="tabular-nums text-muted-foreground">{formatDate(finding.last_modified)}</span>
    </>
  );
});

export const FindingRow = memo(function FindingRow({
  finding,
  home,
  checkboxId,
  enabled,
  selected,
  onToggle,
  t,
}: {
  finding: DevelopmentCacheScanItem;
  /** The home folder as the backend named it, for "~". */
  home: string | null;
  checkboxId: string;
  /** Whether the finding may be selected at all. */
  enabled: boolean;
  selected: boolean;
  onToggle(ids: readonly string[]): void;
  /** The list's translation, handed down: a hook per row costs more than the row. */
  t: TFunction;
}) {
  const ticked = enabled && selected;
  const label = useMemo(() => t('workspace.results.selectLabel', { label: displayPath(finding.path, home) }), [t, finding.path, home]);
  return (
    <li className={rowClasses[ticked ? 1 : 0]![enabled ? 1 : 0]} data-testid="results-finding-row" data-finding-id={finding.id}>
      <RowCheckbox id={checkboxId} checked={ticked} disabled={!enabled} label={label} onToggle={() => onToggle([finding.id])} />
      {/* Only an enabled check box takes the path and the size as its labels. */}
      <RowCells finding={finding} home={home} labelFor={enabled ? checkboxId : undefined} t={t} />
    </li>
  );
});
