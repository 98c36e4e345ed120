import { Bot, CodeXml, HardDrive, PenLine, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { needsFullDiskAccess } from '../../lib/developmentCategories';
import type { AppSettings, DevelopmentCacheCategory } from '../../lib/types';
import { platformStore, selectIsMacos } from '../../stores/platformStore';
import { Button } from '../../ui/Button';
import { Checkbox } from '../../ui/Checkbox';
import { settingsRowClass } from '../../ui/guiClasses';
import { SettingsSection } from './SettingsSection';
import {
  AI_TOOL_RULE_ROWS,
  RULE_GROUP_CATEGORIES,
  aiToolState,
  joinRulePaths,
  listSummary,
  ruleGroupOf,
  withAiToolEnabled,
  withCategoryEnabled,
  type RuleGroupId,
  type SettingsTabId,
} from './settingsModel';

const groupIcons: Record<RuleGroupId, LucideIcon> = { development: CodeXml, ai: Bot, system: HardDrive };

export interface RuleRow {
  key: string;
  title: string;
  description: string;
  /** Category rows. */
  category?: DevelopmentCacheCategory;
  enabled?: boolean;
  requiresAccess?: boolean;
  /** AI-tool rows. */
  aiToolKey?: string;
  paths?: readonly string[];
  scanEnabled?: boolean;
  cleanupEnabled?: boolean;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The rows of one group as the working copy holds them; `macos`: the system gates some behind Full Disk Access. */
export function buildRuleRows(group: RuleGroupId, config: AppSettings, t: Translate, macos: boolean): RuleRow[] {
  if (group === 'ai') {
    return AI_TOOL_RULE_ROWS.map((tool) => ({
      key: tool.key,
      title: t(tool.titleKey),
      description: t('settings.rules.defaultPaths.ruleDescription', { paths: joinRulePaths(tool.paths) }),
      aiToolKey: tool.key,
      paths: tool.paths,
      ...aiToolState(config.ai_tool_rules, tool.key),
    }));
  }
  const enabled = new Set(config.enabled_development_categories);
  return RULE_GROUP_CATEGORIES[group].map((category) => ({
    key: category,
    title: t(`workspace.category.${category}.title`),
    description: t(`workspace.category.${category}.description`),
    category,
    enabled: enabled.has(category),
    requiresAccess: macos && needsFullDiskAccess(category),
  }));
}

export function RuleGroupHeader({ group, summary, action }: { group: RuleGroupId; summary?: ReactNode; action?: ReactNode }) {
  const { t } = useTranslation();
  const Icon = groupIcons[group];
  return (
    <div className={`${settingsRowClass} items-start`} data-testid="settings-rule-group">
      <div className="flex min-w-0 flex-1 items-start gap-3">
        <Icon className="mt-0.5 size-4 shrink-0 text-primary" aria-hidden />
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <p className="text-[13px] font-semibold text-foreground">{t(`settings.rules.groups.${group}.title`)}</p>
          <p className="text-xs text-muted-foreground">{t(`settings.rules.groups.${group}.summary`)}</p>
          {summary}
        </div>
      </div>
      {action}
    </div>
  );
}

/** Three chips over the working copy: scan folders, excluded folders, excluded files. */
export function ScanSettingsSummary({ config }: { config: AppSettings }) {
  const { t } = useTranslation();
  const chips: [string, readonly string[]][] = [
    ['settings.general.scanRoots', config.project_roots],
    ['settings.general.excludePaths', config.exclude_paths],
    ['settings.general.excludePatterns', config.exclude_patterns],
  ];
  return (
    <div className="mt-1 flex min-w-0 flex-wrap gap-2" data-testid="settings-scan-summary">
      {chips.map(([labelKey, list]) => {
        const text = `${t(labelKey)}: ${listSummary(list, t)}`;
        return (
          <span
            key={labelKey}
            title={text}
            className="max-w-full truncate rounded-full border border-border bg-background/40 px-2.5 py-0.5 text-[11px] text-muted-foreground"
          >
            {text}
          </span>
        );
      })}
    </div>
  );
}

export function RuleList({
  rows,
  onCategoryEnabledChange,
  onAiToolRuleChange,
}: {
  rows: RuleRow[];
  onCategoryEnabledChange(category: DevelopmentCacheCategory, enabled: boolean): void;
  onAiToolRuleChange(key: string, change: { enabled: boolean }): void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto" data-testid="settings-rule-list">
      {rows.map((row) => {
        const on = row.aiToolKey !== undefined ? row.scanEnabled === true && row.cleanupEnabled === true : row.enabled === true;
        const change = (checked: boolean) => {
          if (row.aiToolKey !== undefined) onAiToolRuleChange(row.aiToolKey, { enabled: checked });
          else if (row.category !== undefined) onCategoryEnabledChange(row.category, checked);
        };
        return (
          <div key={row.key} className={settingsRowClass}>
            <div className="flex min-w-0 flex-1 flex-col gap-1">
              <p className="text-[13px] font-semibold text-foreground">{row.title}</p>
              <p className="text-xs text-muted-foreground">{row.description}</p>
            </div>
            <div className="flex shrink-0 items-center gap-3">
              {row.requiresAccess ? (
                <span className="text-[11px] text-muted-foreground">{t('settings.rules.requiresFullDiskAccess')}</span>
              ) : null}
              <Checkbox
                className="orlo-checkbox-switch"
                checked={on}
                aria-label={t('settings.rules.toggleCategory', { category: row.title })}
                onCheckedChange={(checked) => change(checked === true)}
              />
            </div>
          </div>
        );
      })}
    </div>
  );
}

export interface RulesPanelProps {
  config: AppSettings;
  mode: SettingsTabId;
  saving: boolean;
  onPatchConfig(patch: Partial<AppSettings>): Promise<boolean>;
  pathSettingsSection: ReactNode;
  scanSettingsExpanded: boolean;
  onScanSettingsExpandedChange(expanded: boolean): void;
}

export function RulesPanel({
  config,
  mode,
  saving,
  onPatchConfig,
  pathSettingsSection,
  scanSettingsExpanded,
  onScanSettingsExpandedChange,
}: RulesPanelProps) {
  const { t } = useTranslation();
  const macos = useStore(platformStore, selectIsMacos);
  const group = ruleGroupOf(mode);
  const development = group === 'development';
  const editLabel = t('settings.rules.editScanSettings');
  return (
    <SettingsSection title={t('settings.rules.title')} description={t('settings.rules.description')} className="min-h-0 flex-1">
      <RuleGroupHeader
        group={group}
        summary={development ? <ScanSettingsSummary config={config} /> : undefined}
        action={
          development ? (
            <Button
              variant="outline"
              size="sm"
              aria-label={editLabel}
              title={editLabel}
              aria-expanded={scanSettingsExpanded}
              disabled={saving}
              onClick={() => onScanSettingsExpandedChange(!scanSettingsExpanded)}
            >
              <PenLine aria-hidden />
              {editLabel}
            </Button>
          ) : undefined
        }
      />
      {development && scanSettingsExpanded ? pathSettingsSection : null}
      <RuleList
        rows={buildRuleRows(group, config, t, macos)}
        onCategoryEnabledChange={(category, enabled) =>
          void onPatchConfig({
            enabled_development_categories: withCategoryEnabled(config.enabled_development_categories, category, enabled),
          })
        }
        onAiToolRuleChange={(key, change) =>
          void onPatchConfig({ ai_tool_rules: withAiToolEnabled(config.ai_tool_rules, key, change.enabled) })
        }
      />
    </SettingsSection>
  );
}
