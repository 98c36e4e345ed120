import { FileText, Folder, Plus, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { AppSettings } from '../../lib/types';
import { Button } from '../../ui/Button';
import { textInputClass } from '../../ui/guiClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { SettingsSection } from './SettingsSection';
import { withoutEntry } from './settingsModel';

export interface SettingsListEditorProps {
  title: string;
  items: readonly string[];
  type: 'path' | 'pattern';
  addLabelKey: string;
  removeLabelKey: string;
  emptyLabel: string;
  /** The list must keep one entry: its last remove button is disabled. */
  keepOneItem?: boolean;
  inputSlot?: ReactNode;
  onAdd(): void;
  onRemove(item: string): void;
  basicConfigDisabled: boolean;
}

export function SettingsListEditor({
  title,
  items,
  type,
  addLabelKey,
  removeLabelKey,
  emptyLabel,
  keepOneItem = false,
  inputSlot,
  onAdd,
  onRemove,
  basicConfigDisabled,
}: SettingsListEditorProps) {
  const { t } = useTranslation();
  const Icon = type === 'path' ? Folder : FileText;
  const removeLocked = basicConfigDisabled || (keepOneItem && items.length === 1);
  return (
    <div className="flex min-w-0 flex-col gap-2">
      <div className="flex min-h-10 items-center justify-between gap-3 px-3 py-2">
        <p className="text-[13px] font-semibold text-foreground">{title}</p>
        <Button
          variant="ghost"
          size="sm"
          className="h-7 text-primary"
          aria-label={t(addLabelKey)}
          disabled={basicConfigDisabled}
          onClick={onAdd}
        >
          <Plus aria-hidden />
          {t('settings.general.add')}
        </Button>
      </div>
      {inputSlot}
      {items.length === 0 ? (
        <p className="p-3 text-xs text-muted-foreground">{emptyLabel}</p>
      ) : (
        items.map((item, index) => {
          const removeLabel = t(removeLabelKey, { path: item, value: item });
          return (
            <div key={`${index}:${item}`} className="orlo-settings-subitem flex min-w-0 items-center gap-3 px-3 py-2.5">
              <span className="flex size-[26px] shrink-0 items-center justify-center rounded-md bg-primary/10 text-primary">
                <Icon className="size-3.5" aria-hidden />
              </span>
              <span className="min-w-0 flex-1 truncate text-[13px] text-foreground">{item}</span>
              <Button
                variant="ghost"
                size="icon"
                className={mergeClasses('size-[26px] min-h-0', removeLocked && 'disabled:opacity-40')}
                aria-label={removeLabel}
                title={removeLabel}
                disabled={removeLocked}
                onClick={() => onRemove(item)}
              >
                <Trash2 aria-hidden />
                <span className="sr-only">{removeLabel}</span>
              </Button>
            </div>
          );
        })
      )}
    </div>
  );
}

export function ExcludePatternInput({
  value,
  onChange,
  onSave,
  onCancel,
  disabled,
}: {
  value: string;
  onChange(value: string): void;
  onSave(): void;
  onCancel(): void;
  disabled: boolean;
}) {
  const { t } = useTranslation();
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div className="flex min-w-0 items-center gap-2 px-3">
      <input
        ref={field}
        className={mergeClasses(textInputClass, 'flex-1')}
        value={value}
        placeholder={t('settings.general.excludePatternPlaceholder')}
        aria-label={t('settings.general.excludePatternInputLabel')}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            onSave();
          } else if (event.key === 'Escape') {
            onCancel();
          }
        }}
      />
      <Button variant="outline" size="sm" disabled={disabled || value.trim() === ''} onClick={onSave}>
        {t('settings.general.save')}
      </Button>
      <Button variant="ghost" size="sm" disabled={disabled} onClick={onCancel}>
        {t('settings.general.cancel')}
      </Button>
    </div>
  );
}

export interface PathSettingsSectionProps {
  config: AppSettings;
  setConfig(next: AppSettings): void;
  persistConfig(next: AppSettings): Promise<boolean>;
  selectPath(kind: 'directory'): Promise<string | null>;
  basicConfigDisabled: boolean;
}

type FolderList = 'project_roots' | 'exclude_paths';

export function PathSettingsSection({ config, setConfig, persistConfig, selectPath, basicConfigDisabled }: PathSettingsSectionProps) {
  const { t } = useTranslation();
  const [patternOpen, setPatternOpen] = useState(false);
  const [patternText, setPatternText] = useState('');
  // The newest copy: a picker answers later, after other edits may have landed.
  const latest = useRef(config);
  latest.current = config;

  const save = (next: AppSettings) => {
    setConfig(next);
    return persistConfig(next);
  };

  const addFolder = async (list: FolderList) => {
    const path = await selectPath('directory');
    if (path === null) return;
    const current = latest.current;
    if (current[list].includes(path)) return;
    void save({ ...current, [list]: [...current[list], path] });
  };

  const removeEntry = (list: FolderList | 'exclude_patterns', item: string) => {
    const current = latest.current;
    const next = withoutEntry(current[list], item);
    if (list === 'project_roots' && next.length === 0) return;
    void save({ ...current, [list]: next });
  };

  const closePattern = () => {
    setPatternText('');
    setPatternOpen(false);
  };

  const savePattern = async () => {
    const pattern = patternText.trim();
    const current = latest.current;
    if (pattern === '' || current.exclude_patterns.includes(pattern)) {
      closePattern();
      return;
    }
    if (await save({ ...current, exclude_patterns: [...current.exclude_patterns, pattern] })) closePattern();
  };

  const patternInput = patternOpen ? (
    <ExcludePatternInput
      value={patternText}
      onChange={setPatternText}
      onSave={() => void savePattern()}
      onCancel={closePattern}
      disabled={basicConfigDisabled}
    />
  ) : null;

  const cards = [
    { list: 'project_roots', type: 'path', label: 'ProjectRoot', titleKey: 'scanRoots', emptyKey: 'noScanRoots', keepOne: true },
    { list: 'exclude_paths', type: 'path', label: 'ExcludePath', titleKey: 'excludePaths', emptyKey: 'noExcludeItems', keepOne: false },
    {
      list: 'exclude_patterns',
      type: 'pattern',
      label: 'ExcludePattern',
      titleKey: 'excludePatterns',
      emptyKey: 'noExcludeItems',
      keepOne: false,
    },
  ] as const;

  return (
    <SettingsSection title={t('settings.general.scanSettings')}>
      {cards.map((card) => (
        <div key={card.list} className="orlo-settings-item p-0">
          <SettingsListEditor
            title={t(`settings.general.${card.titleKey}`)}
            items={config[card.list]}
            type={card.type}
            addLabelKey={`settings.general.add${card.label}`}
            removeLabelKey={`settings.general.remove${card.label}Label`}
            emptyLabel={t(`settings.general.${card.emptyKey}`)}
            keepOneItem={card.keepOne}
            inputSlot={card.list === 'exclude_patterns' ? patternInput : null}
            onAdd={() => {
              if (card.list !== 'exclude_patterns') {
                void addFolder(card.list);
                return;
              }
              setPatternText('');
              setPatternOpen(true);
            }}
            onRemove={(item) => removeEntry(card.list, item)}
            basicConfigDisabled={basicConfigDisabled}
          />
        </div>
      ))}
    </SettingsSection>
  );
}
