import type { TFunction } from 'i18next';
import { Fragment, memo, useMemo } from 'react';
import { displayPath, formatBytes, formatDate, shortenPath } from '../../lib/format';
import { copyText, openPath } from '../../lib/system';
import type { DevelopmentCacheScanItem } from '../../lib/types';
import { selectableRowClass } from '../../ui/interactionClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { RowCheckbox } from './RowCheckbox';
import { releasedPaths, renderedFindings } from './resultsModel';

// Failures of the system calls are not the view's to report.
const ignore = () => undefined;

// The icons are masks of the button's own pseudo-element (results.css): an
// icon tree per button was most of a row's nodes.
const actionClass = 'orlo-icon-action size-6 rounded-[6px]';

// Both act on a path as the report gives it, never its shortened text.
const actions = [
  {
    iconClass: 'orlo-results-open-icon',
    titleKey: 'workspace.results.openPath',
    labelKey: 'workspace.results.openPathLabel',
    run: openPath,
  },
  {
    iconClass: 'orlo-results-copy-icon',
    titleKey: 'workspace.results.copyPath',
    labelKey: 'workspace.results.copyPathLabel',
    run: copyText,
  },
] as const;

// A finding of several paths takes one line of the grid per path; the check
// box, the size and the date stand on the first.
const rowBase =
  'orlo-results-row grid grid-cols-[20px_minmax(0,1fr)_minmax(54px,auto)_24px_24px_76px] items-center gap-x-2 gap-y-0.5 rounded-[8px] py-1 pl-2 pr-1 text-xs';

// The four looks of a row, merged once: a tick redraws many rows at a time.
const rowClasses = [false, true].map((ticked) =>
  [false, true].map((enabled) => mergeClasses(rowBase, selectableRowClass(ticked), !enabled && 'opacity-65')),
);
const pathClass = [false, true].map((enabled) => mergeClasses('min-w-0 truncate font-mono text-[12px]', enabled && 'cursor-pointer'));
const sizeClass = [false, true].map((enabled) =>
  mergeClasses('text-right tabular-nums text-muted-foreground', enabled && 'cursor-pointer'),
);

/** The check box's name: the one path, or the first of several and how many more. */
export function findingLabel(paths: readonly string[], home: string | null, t: TFunction): string {
  const first = displayPath(paths[0] ?? '', home);
  const label = paths.length > 1 ? t('workspace.results.pathsLabel', { path: first, count: paths.length - 1 }) : first;
  return t('workspace.results.selectLabel', { label });
}

function pathCells({
  path,
  home,
  labelFor,
  enabled,
  t,
}: {
  path: string;
  home: string | null;
  labelFor: string | undefined;
  enabled: number;
  t: TFunction;
}) {
  const shown = displayPath(path, home);
  return {
    label: (
      <label data-path-tip={shown} htmlFor={labelFor} className={pathClass[enabled]}>
        {shortenPath(path, home)}
      </label>
    ),
    buttons: actions.map(({ iconClass, titleKey, labelKey, run }) => (
      <button
        key={titleKey}
        type="button"
        className={`${actionClass} ${iconClass}`}
        title={t(titleKey)}
        aria-label={t(labelKey, { path: shown })}
        onClick={() => void run(path).catch(ignore)}
      />
    )),
  };
}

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
  const enabled = labelFor !== undefined ? 1 : 0;
  const { rows: paths, hiddenCount } = renderedFindings(releasedPaths(finding));
  const [first, ...more] = paths.map((path) => pathCells({ path, home, labelFor, enabled, t }));
  return (
    <>
      {first?.label}
      <label htmlFor={labelFor} className={sizeClass[enabled]}>
        {formatBytes(finding.size_bytes)}
      </label>
      {first?.buttons}
      <span className="tabular-nums text-muted-foreground">{formatDate(finding.last_modified)}</span>
      {more.map((line, i) => (
        // The grid's other columns of a further path's line stay empty.
        <Fragment key={`${i + 1}:${paths[i + 1]}`}>
          <span />
          {line.label}
          <span />
          {line.buttons}
          <span />
        </Fragment>
      ))}
      {hiddenCount > 0 && (
        <p className="col-start-2 col-end-7 text-[11px] text-muted-foreground" data-testid="results-paths-limit">
          {t('workspace.results.pathsRenderLimit', { count: hiddenCount })}
        </p>
      )}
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
  index,
  measureRef,
}: {
  finding: DevelopmentCacheScanItem;
  /** The row's place in its list and the ref that measures it there. */
  index?: number;
  measureRef?: (element: Element | null) => void;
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
  const label = useMemo(() => findingLabel(releasedPaths(finding), home, t), [t, finding, home]);
  return (
    <li
      ref={measureRef}
      data-index={index}
      className={rowClasses[ticked ? 1 : 0]![enabled ? 1 : 0]}
      data-testid="results-finding-row"
      data-finding-id={finding.id}
    >
      <RowCheckbox id={checkboxId} checked={ticked} disabled={!enabled} label={label} onToggle={() => onToggle([finding.id])} />
      {/* Only an enabled check box takes the paths and the size as its labels. */}
      <RowCells finding={finding} home={home} labelFor={enabled ? checkboxId : undefined} t={t} />
    </li>
  );
});
