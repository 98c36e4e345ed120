import { Bot, CodeXml, Database, type LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';

export interface ScopeGroup {
  id: 'development' | 'ai' | 'basic';
  icon: LucideIcon;
  titleKey: string;
  summaryKey: string;
  tooltipKey: string;
}

function group(id: ScopeGroup['id'], icon: LucideIcon): ScopeGroup {
  const base = `workspace.idle.scopeGroup.${id}`;
  return { id, icon, titleKey: `${base}.title`, summaryKey: `${base}.summary`, tooltipKey: `${base}.tooltip` };
}

/** What a scan covers, described once; it does not follow the categories enabled in the settings. */
export const scopeGroups: readonly ScopeGroup[] = [group('development', CodeXml), group('ai', Bot), group('basic', Database)];

export function ScanScopeGroups() {
  const { t } = useTranslation();
  return (
    <ul
      data-testid="workspace-scan-context"
      className="grid w-full max-w-[860px] grid-cols-3 divide-x divide-border border-y border-border"
    >
      {scopeGroups.map(({ id, icon: Icon, titleKey, summaryKey, tooltipKey }) => (
        <li
          key={id}
          title={t(tooltipKey)}
          className="flex min-h-[58px] min-w-0 items-center gap-3 px-4 py-2.5 transition-colors hover:bg-primary/5"
        >
          <span className="flex size-7 shrink-0 items-center justify-center rounded-lg bg-primary/12 text-primary" aria-hidden>
            <Icon className="size-4" />
          </span>
          <span className="flex min-w-0 flex-col gap-0.5 text-left">
            <span className="text-[13px] leading-4 font-semibold text-foreground">{t(titleKey)}</span>
            <span className="truncate text-[11px] leading-4 text-muted-foreground">{t(summaryKey)}</span>
          </span>
        </li>
      ))}
    </ul>
  );
}
