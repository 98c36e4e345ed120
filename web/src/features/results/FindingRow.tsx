import { Copy, FolderOpen } from 'lucide-react';
import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { displayPath, formatDate, formatSizeMb, shortenPath } from '../../lib/format';
import { copyText, openPath } from '../../lib/system';
import type { DevelopmentCacheScanItem } from '../../lib/types';
import { selectableRowClass } from '../../ui/interactionClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { TipLabel } from './PathTip';
import { RowCheckbox } from './RowCheckbox';

// Failures of the system calls are not the view's to report.
const ignore = () => undefined;

const actionClass = 'orlo-icon-action size-6 rounded-[6px] [&_svg]:size-3.5';

// Both act on the finding's own path, never its shortened text.
const actions = [
  { Icon: FolderOpen, titleKey: 'workspace.results.openPath', labelKey: 'workspace.results.openPathLabel', run: openPath },
  { Icon: Copy, titleKey: 'workspace.results.copyPath', labelKey: 'workspace.results.copyPathLabel', run: copyText },
] as const;

export const FindingRow = memo(function FindingRow({
  finding,
  checkboxId,
  enabled,
  selected,
  onToggle,
}: {
  finding: DevelopmentCacheScanItem;
  checkboxId: string;
  /** Whether the finding may be selected at all. */
  enabled: boolean;
  selected: boolean;
  onToggle(ids: readonly string[]): void;
}) {
  const { t } = useTranslation();
  const shown = displayPath(finding.path);
  const ticked = enabled && selected;
  // Only an enabled check box takes the path and the size as its labels.
  const labelFor = enabled ? checkboxId : undefined;
  return (
    <li
      className={mergeClasses(
        'grid grid-cols-[20px_minmax(0,1fr)_minmax(54px,auto)_24px_24px_76px] items-center gap-2 rounded-[8px] py-1 pl-2 pr-1 text-xs',
        selectableRowClass(ticked),
        !enabled && 'opacity-65',
      )}
      data-testid="results-finding-row"
      data-finding-id={finding.id}
    >
      <RowCheckbox
        id={checkboxId}
        checked={ticked}
        disabled={!enabled}
        label={t('workspace.results.selectLabel', { label: shown })}
        onToggle={() => onToggle([finding.id])}
      />
      <TipLabel tip={shown} htmlFor={labelFor} className={mergeClasses('min-w-0 truncate font-mono text-[12px]', enabled && 'cursor-pointer')}>
        {shortenPath(finding.path)}
      </TipLabel>
      <label htmlFor={labelFor} className={mergeClasses('text-right tabular-nums text-muted-foreground', enabled && 'cursor-pointer')}>
        {formatSizeMb(finding.size_bytes)}
      </label>
      {actions.map(({ Icon, titleKey, labelKey, run }) => (
        <button
          key={titleKey}
          type="button"
          className={actionClass}
          title={t(titleKey)}
          aria-label={t(labelKey, { path: shown })}
          onClick={() => void run(finding.path).catch(ignore)}
        >
          <Icon aria-hidden />
        </button>
      ))}
      <span className="tabular-nums text-muted-foreground">{formatDate(finding.last_modified)}</span>
    </li>
  );
});
