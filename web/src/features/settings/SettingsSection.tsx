import type { ReactNode } from 'react';
import { paddedPanelClass } from '../../ui/guiClasses';
import { mergeClasses } from '../../ui/mergeClasses';

/** A titled section of a settings tab; its content is a column with 12 px gaps. */
export function SettingsSection({
  title,
  description,
  className,
  children,
}: {
  title: string;
  description?: string;
  className?: string;
  children: ReactNode;
}) {
  return (
    <section className={mergeClasses('flex min-w-0 flex-col', className)}>
      <h2 className="text-sm font-semibold text-foreground">{title}</h2>
      {description ? <p className="mt-1 text-xs leading-5 text-muted-foreground">{description}</p> : null}
      <div className="mt-3 flex min-h-0 min-w-0 flex-1 flex-col gap-3">{children}</div>
    </section>
  );
}

/** The plain card of the loading, error and status messages. */
export function SettingsMessageCard({ testId, children }: { testId?: string; children: ReactNode }) {
  return (
    <div className={paddedPanelClass} data-testid={testId}>
      {children}
    </div>
  );
}

/** The danger-coloured text of a failure, broken at any character. */
export function SettingsErrorText({ text }: { text: string }) {
  return <p className="text-xs text-destructive [overflow-wrap:anywhere] [word-break:break-all]">{text}</p>;
}

/**
 * The status card below a tab's panel: the success text of the last save or,
 * without one, the last failure text; hidden while both are empty.
 */
export function SettingsStatusMessage({ message, errorMessage }: { message: string; errorMessage: string }) {
  if (!message && !errorMessage) return null;
  return (
    <SettingsMessageCard testId="settings-status">
      {message ? <p className="text-xs text-success">{message}</p> : <SettingsErrorText text={errorMessage} />}
    </SettingsMessageCard>
  );
}
