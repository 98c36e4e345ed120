import type { TFunction } from 'i18next';
import { ChevronDown, ChevronRight } from 'lucide-react';
import { createContext, memo, useContext, useDeferredValue, useMemo, useRef, type ReactNode, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { formatBytes } from '../../lib/format';
import {
  checkState,
  isAiToolCleanupAllowed,
  selectableFindingIds,
  type CheckState,
  type EnvironmentGroup,
  type ScanItemGroup,
} from '../../lib/grouping';
import type { AiToolRuleConfig, DevelopmentCacheCategory, DevelopmentCacheScanItem } from '../../lib/types';
import { homeStore } from '../../stores/homeStore';
import { Badge } from '../../ui/Badge';
import { selectableRowClass } from '../../ui/interactionClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { useRowWindow } from '../../ui/rowWindow';
import { CategoryIcon } from './CategoryIcon';
import { FindingRow } from './FindingRow';
import { PathTipArea } from './PathTip';
import { RowCheckbox } from './RowCheckbox';
import { categoryInfo, findingCheckboxId, renderedFindings, safetyInfo } from './resultsModel';

type Toggle = (ids: readonly string[]) => void;

// Collapsed scan items get this in place of the selection, so that a change of
// the selection redraws only those whose check box changes.
const noSelection: ReadonlySet<string> = new Set();

const pathTipClass =
  'orlo-results-tip z-50 max-w-[520px] rounded-[8px] border border-border bg-popover px-3 py-2 font-mono text-[11px] leading-5 break-all text-popover-foreground shadow-[0_12px_32px_hsl(var(--shadow-color)/0.18)]';

function selectedBytesOf(findings: readonly DevelopmentCacheScanItem[], selected: ReadonlySet<string>): number {
  let sum = 0;
  for (const f of findings) if (selected.has(f.id)) sum += f.size_bytes;
  return sum;
}

/** A check box over S, the findings a group or scan item acts on, and the button beside it. */
function SelectableRow({
  selectable,
  state,
  label,
  onToggle,
  className,
  children,
  t,
}: {
  selectable: readonly string[];
  state: CheckState;
  label: string;
  onToggle: Toggle;
  className?: string;
  /** Kept as the same element while only the selection moves, so that React skips it. */
  children: ReactNode;
  t: TFunction;
}) {
  const ticked = state === 'checked';
  const rowClass = useMemo(
    () => mergeClasses('orlo-results-row flex min-w-0 items-center gap-3 rounded-[10px] pl-3', selectableRowClass(ticked), className),
    [ticked, className],
  );
  const checkLabel = useMemo(() => t('workspace.results.selectLabel', { label }), [t, label]);
  return (
    <div className={rowClass} data-check-state={state}>
      <RowCheckbox
        checked={ticked ? true : state === 'indeterminate' ? 'indeterminate' : false}
        disabled={state === 'disabled'}
        label={checkLabel}
        onToggle={() => onToggle(selectable)}
      />
      {children}
    </div>
  );
}

function ExpandButton({
  expanded,
  label,
  onClick,
  className,
  children,
  t,
}: {
  expanded: boolean;
  label: string;
  onClick(): void;
  className?: string;
  children: ReactNode;
  t: TFunction;
}) {
  return (
    <button
      type="button"
      aria-expanded={expanded}
      // Named by all it shows; what a press does is its description.
      aria-description={t(expanded ? 'workspace.results.collapseDetailsLabel' : 'workspace.results.expandDetailsLabel', { label })}
      className={mergeClasses('flex min-w-0 flex-1 items-center gap-3 py-2.5 pr-3 text-left', className)}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

// An expanded group's scan items and an expanded scan item's findings are
// drawn as they come into the list's view: a hundred-odd rows at once made
// one long task of the click. The heights are those assumed until a row is drawn.
const FINDING_ROW_HEIGHT = 40;
const SCAN_ITEM_HEIGHT = 52;
const OVERSCAN = 4;
// Until the list has been laid out it is taken for a screenful.
const HEIGHT_BEFORE_LAYOUT = 640;

/** The list's scrolling element, which the nested lists draw their rows against. */
const ListScroller = createContext<RefObject<HTMLDivElement | null>>({ current: null });

function FindingRows({
  rows,
  home,
  selected,
  aiToolRules,
  checkboxPrefix,
  onToggle,
  t,
}: {
  rows: readonly DevelopmentCacheScanItem[];
  home: string | null;
  selected: ReadonlySet<string>;
  aiToolRules: readonly AiToolRuleConfig[];
  checkboxPrefix: string;
  onToggle: Toggle;
  t: TFunction;
}) {
  const list = useRef<HTMLUListElement>(null);
  const drawn = useRowWindow({
    count: rows.length,
    rowHeight: FINDING_ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollRef: useContext(ListScroller),
    heightBeforeLayout: HEIGHT_BEFORE_LAYOUT,
    measured: true,
    listRef: list,
    gap: 2,
  });
  return (
    <ul ref={list} className="flex flex-col gap-0.5">
      {drawn.before > 0 && <li aria-hidden style={{ height: drawn.before }} />}
      {drawn.indexes.map((i) => {
        const finding = rows[i]!;
        return (
          <FindingRow
            key={finding.id}
            index={i}
            measureRef={drawn.measureRow}
            finding={finding}
            home={home}
            checkboxId={findingCheckboxId(checkboxPrefix, finding.id)}
            enabled={isAiToolCleanupAllowed(finding, aiToolRules)}
            selected={selected.has(finding.id)}
            onToggle={onToggle}
            t={t}
          />
        );
      })}
      {drawn.after > 0 && <li aria-hidden style={{ height: drawn.after }} />}
    </ul>
  );
}

const ScanItem = memo(function ScanItem({
  item,
  home,
  selectable,
  state,
  expanded,
  selected,
  aiToolRules,
  checkboxPrefix,
  onExpand,
  onToggle,
  t,
  index,
  measureRef,
}: {
  item: ScanItemGroup;
  /** The item's place in its list and the ref that measures it there. */
  index: number;
  measureRef(element: Element | null): void;
  home: string | null;
  selectable: readonly string[];
  state: CheckState;
  expanded: boolean;
  /** The selection while expanded; its rows are the only ones that read it. */
  selected: ReadonlySet<string>;
  aiToolRules: readonly AiToolRuleConfig[];
  checkboxPrefix: string;
  onExpand(key: string): void;
  onToggle: Toggle;
  t: TFunction;
}) {
  const { rows, hiddenCount } = expanded ? renderedFindings(item.findings) : { rows: [], hiddenCount: 0 };
  const button = useMemo(() => {
    const level = safetyInfo(item.safetyLevel);
    const Chevron = expanded ? ChevronDown : ChevronRight;
    return (
      <ExpandButton expanded={expanded} label={item.label} onClick={() => onExpand(item.key)} className="py-2" t={t}>
        <Chevron className="size-4 shrink-0 text-muted-foreground" aria-hidden />
        <span className="min-w-0 flex-1">
          <span className="block truncate text-[13px] font-medium">{item.label}</span>
          <span className="block truncate text-[11px] text-muted-foreground">
            {t('workspace.results.scanItemCounts', { findings: item.findingCount, files: item.fileCount, dirs: item.dirCount })}
          </span>
        </span>
        <Badge className={level.toneClasses}>{t(level.labelKey)}</Badge>
        <span className="shrink-0 text-xs tabular-nums">{formatBytes(item.totalBytes)}</span>
      </ExpandButton>
    );
  }, [item, expanded, onExpand, t]);
  return (
    <li ref={measureRef} data-index={index} className="flex flex-col gap-1" data-testid="results-scan-item" data-scan-item-key={item.key}>
      <SelectableRow selectable={selectable} state={state} label={item.label} onToggle={onToggle} t={t}>
        {button}
      </SelectableRow>
      {expanded && (
        <div className="flex flex-col gap-1 pl-6">
          <FindingRows
            rows={rows}
            home={home}
            selected={selected}
            aiToolRules={aiToolRules}
            checkboxPrefix={checkboxPrefix}
            onToggle={onToggle}
            t={t}
          />
          {hiddenCount > 0 && (
            <p className="px-2 py-1 text-[11px] text-muted-foreground" data-testid="results-findings-limit">
              {t('workspace.results.findingsRenderLimit', { count: hiddenCount })}
            </p>
          )}
        </div>
      )}
    </li>
  );
});

/** The scan items of the expanded group. */
function ScanItems({
  group,
  home,
  itemSelectables,
  expandedScanItemKey,
  selected,
  aiToolRules,
  checkboxPrefix,
  onExpandScanItem,
  onToggle,
  t,
}: {
  group: EnvironmentGroup;
  home: string | null;
  /** S of each scan item, in the group's order. */
  itemSelectables: readonly (readonly string[])[];
  expandedScanItemKey: string | null;
  selected: ReadonlySet<string>;
  aiToolRules: readonly AiToolRuleConfig[];
  checkboxPrefix: string;
  onExpandScanItem(key: string): void;
  onToggle: Toggle;
  t: TFunction;
}) {
  const list = useRef<HTMLUListElement>(null);
  const drawn = useRowWindow({
    count: group.scanItems.length,
    rowHeight: SCAN_ITEM_HEIGHT,
    overscan: OVERSCAN,
    scrollRef: useContext(ListScroller),
    heightBeforeLayout: HEIGHT_BEFORE_LAYOUT,
    measured: true,
    listRef: list,
    gap: 4,
  });
  return (
    <ul ref={list} className="flex flex-col gap-1 pl-4">
      {drawn.before > 0 && <li aria-hidden style={{ height: drawn.before }} />}
      {drawn.indexes.map((k) => {
        const item = group.scanItems[k]!;
        return (
          <ScanItem
            key={item.key}
            index={k}
            measureRef={drawn.measureRow}
            item={item}
            home={home}
            selectable={itemSelectables[k]!}
            state={checkState(itemSelectables[k]!, selected)}
            expanded={item.key === expandedScanItemKey}
            selected={item.key === expandedScanItemKey ? selected : noSelection}
            aiToolRules={aiToolRules}
            checkboxPrefix={checkboxPrefix}
            onExpand={onExpandScanItem}
            onToggle={onToggle}
            t={t}
          />
        );
      })}
      {drawn.after > 0 && <li aria-hidden style={{ height: drawn.after }} />}
    </ul>
  );
}

const GroupRow = memo(function GroupRow({
  group,
  home,
  expanded,
  expandedScanItemKey,
  selected,
  aiToolRules,
  checkboxPrefix,
  onExpandGroup,
  onExpandScanItem,
  onToggle,
  t,
}: {
  group: EnvironmentGroup;
  home: string | null;
  expanded: boolean;
  expandedScanItemKey: string | null;
  selected: ReadonlySet<string>;
  aiToolRules: readonly AiToolRuleConfig[];
  checkboxPrefix: string;
  onExpandGroup(category: DevelopmentCacheCategory): void;
  onExpandScanItem(key: string): void;
  onToggle: Toggle;
  t: TFunction;
}) {
  const title = t(categoryInfo(group.category)?.titleKey ?? group.category);
  const selectable = useMemo(() => selectableFindingIds(group.findings, aiToolRules), [group, aiToolRules]);
  const itemSelectables = useMemo(
    () => (expanded ? group.scanItems.map((item) => selectableFindingIds(item.findings, aiToolRules)) : []),
    [expanded, group, aiToolRules],
  );
  const state = useMemo(() => checkState(selectable, selected), [selectable, selected]);
  const selectedBytes = useMemo(() => selectedBytesOf(group.findings, selected), [group, selected]);
  const button = useMemo(() => {
    const Chevron = expanded ? ChevronDown : ChevronRight;
    return (
      <ExpandButton expanded={expanded} label={title} onClick={() => onExpandGroup(group.category)} t={t}>
        <span className="flex size-8 shrink-0 items-center justify-center rounded-[8px] bg-primary/12 text-primary">
          <CategoryIcon category={group.category} className="size-4" />
        </span>
        <span className="min-w-0 flex-1">
          <span className="block truncate text-sm font-semibold">{title}</span>
          <span className="block truncate text-[11px] text-muted-foreground">
            {t('workspace.results.groupCounts', { findings: group.findingCount, files: group.fileCount, dirs: group.dirCount })}
          </span>
        </span>
        <span className="shrink-0 text-right text-xs tabular-nums">
          {t('workspace.results.selectedSizeLabel')} {formatBytes(selectedBytes)}
          {' · '}
          <span className="text-muted-foreground">{t('workspace.results.totalSizeValue', { size: formatBytes(group.totalBytes) })}</span>
        </span>
        <span className="flex shrink-0 items-center gap-0.5 text-xs text-muted-foreground">
          {t('workspace.results.details')}
          <Chevron className="size-4" aria-hidden />
        </span>
      </ExpandButton>
    );
  }, [group, title, expanded, selectedBytes, onExpandGroup, t]);
  return (
    <li className="flex flex-col gap-1" data-testid="results-group" data-category={group.category}>
      <SelectableRow selectable={selectable} state={state} label={title} onToggle={onToggle} className="border border-border/70" t={t}>
        {button}
      </SelectableRow>
      {expanded && (
        <ScanItems
          group={group}
          home={home}
          itemSelectables={itemSelectables}
          expandedScanItemKey={expandedScanItemKey}
          selected={selected}
          aiToolRules={aiToolRules}
          checkboxPrefix={checkboxPrefix}
          onExpandScanItem={onExpandScanItem}
          onToggle={onToggle}
          t={t}
        />
      )}
    </li>
  );
});

export interface CategoryListProps {
  /** The listed groups, in list order. */
  groups: readonly EnvironmentGroup[];
  selected: ReadonlySet<string>;
  aiToolRules: readonly AiToolRuleConfig[];
  expandedGroupKey: DevelopmentCacheCategory | null;
  expandedScanItemKey: string | null;
  checkboxPrefix: string;
  onExpandGroup(category: DevelopmentCacheCategory): void;
  onExpandScanItem(key: string): void;
  onToggleGroup: Toggle;
}

export function CategoryList(props: CategoryListProps) {
  // One hook for the whole list; the rows take its function.
  const { t } = useTranslation();
  const home = useStore(homeStore, (s) => s.home);
  // The list follows a new selection in a render of its own, which React can
  // break up: ticking a large group redraws many rows, and the click, the
  // totals and the footer should not wait for them.
  const selected = useDeferredValue(props.selected);
  const scroller = useRef<HTMLDivElement>(null);
  return (
    <ListScroller value={scroller}>
      <PathTipArea
        scrollRef={scroller}
        className="orlo-results-list-scroll min-h-0 flex-1"
        data-testid="results-category-list"
        tipClassName={pathTipClass}
        resetKey={`${props.expandedGroupKey ?? ''}\n${props.expandedScanItemKey ?? ''}`}
      >
        <ul className="flex flex-col gap-2 pr-1">
          {props.groups.map((group) => (
            <GroupRow
              key={group.category}
              group={group}
              home={home}
              expanded={group.category === props.expandedGroupKey}
              expandedScanItemKey={group.category === props.expandedGroupKey ? props.expandedScanItemKey : null}
              selected={selected}
              aiToolRules={props.aiToolRules}
              checkboxPrefix={props.checkboxPrefix}
              onExpandGroup={props.onExpandGroup}
              onExpandScanItem={props.onExpandScanItem}
              onToggle={props.onToggleGroup}
              t={t}
            />
          ))}
        </ul>
      </PathTipArea>
    </ListScroller>
  );
}
