import * as Select from '@radix-ui/react-select';
import { Check, ChevronDown, ChevronUp } from 'lucide-react';
import { Checkbox } from '../../ui/Checkbox';
import { settingsRowClass } from '../../ui/guiClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import './settingsRows.css';

/** A settings card with a label and a switch; only the switch toggles. */
export function SwitchRow({
  label,
  checked,
  disabled = false,
  onCheckedChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onCheckedChange(checked: boolean): void;
}) {
  return (
    <div className={mergeClasses(settingsRowClass, disabled && 'cursor-not-allowed opacity-50')}>
      <span className="text-[13px] font-medium text-foreground">{label}</span>
      <Checkbox
        className="orlo-checkbox-switch"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        onCheckedChange={(next) => onCheckedChange(next === true)}
      />
    </div>
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

/** A settings card with a label and a select menu that reports the chosen value. */
export function SelectRow({
  label,
  value,
  options,
  disabled = false,
  onValueChange,
}: {
  label: string;
  value: string;
  options: readonly SelectOption[];
  disabled?: boolean;
  onValueChange(value: string): void;
}) {
  return (
    <div className={mergeClasses(settingsRowClass, 'py-2.5', disabled && 'opacity-50')}>
      <span className="min-w-0 text-[13px] font-medium text-foreground">{label}</span>
      <Select.Root value={value} disabled={disabled} onValueChange={onValueChange}>
        <Select.Trigger
          aria-label={label}
          className="orlo-settings-select-trigger glass-input flex w-auto min-w-[108px] max-w-[60%] shrink-0 items-center justify-between gap-2 px-3 text-xs text-foreground outline-none focus-visible:ring-[3px] focus-visible:ring-focus-ring disabled:cursor-not-allowed"
        >
          <span className="truncate whitespace-nowrap">
            <Select.Value />
          </span>
          <Select.Icon asChild>
            <ChevronDown className="size-4 shrink-0 opacity-60" aria-hidden />
          </Select.Icon>
        </Select.Trigger>
        <Select.Portal>
          <Select.Content
            position="popper"
            side="bottom"
            sideOffset={4}
            className="orlo-select-content z-50 max-h-[min(288px,var(--radix-select-content-available-height))] min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded-[10px] border border-border bg-popover text-popover-foreground shadow-[0_18px_54px_hsl(var(--shadow-color)/0.26)]"
          >
            <Select.ScrollUpButton className="flex h-6 items-center justify-center">
              <ChevronUp className="size-4" aria-hidden />
            </Select.ScrollUpButton>
            <Select.Viewport className="p-1">
              {options.map((option) => (
                <Select.Item
                  key={option.value}
                  value={option.value}
                  className="relative flex h-8 cursor-default select-none items-center rounded-[8px] pl-2 pr-8 text-xs outline-none data-[highlighted]:bg-primary/12 data-[highlighted]:text-primary"
                >
                  <Select.ItemText>{option.label}</Select.ItemText>
                  <Select.ItemIndicator className="absolute right-2 flex items-center">
                    <Check className="size-4" aria-hidden />
                  </Select.ItemIndicator>
                </Select.Item>
              ))}
            </Select.Viewport>
            <Select.ScrollDownButton className="flex h-6 items-center justify-center">
              <ChevronDown className="size-4" aria-hidden />
            </Select.ScrollDownButton>
          </Select.Content>
        </Select.Portal>
      </Select.Root>
    </div>
  );
}
