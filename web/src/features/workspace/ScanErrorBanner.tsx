import { CircleAlert, Shield } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { buildErrorSuggestion, extractInaccessiblePath, isPermissionIssue } from '../../lib/errors';
import { i18n, languages } from '../../i18n/i18n';

export interface ScanErrorBannerProps {
  scanErrorMessage: string;
  errorSuggestion?: string | undefined;
  permissionPath: string | null;
  showPermissionAction: boolean;
  onOpenSystemSettings(): void;
}

// The scan store keeps its time-out text in the language it was made in, so
// either catalogue's wording is recognised. Its English form says "timed out",
// which would otherwise read as a network failure.
function isScanTimeOutText(text: string): boolean {
  return languages.some((lng) => i18n.t('workspace.results.scanTimedOut', { lng }) === text);
}

/** The banner's inputs, derived from the scan's error text; `macos`: the system has Full Disk Access to grant. */
export function scanErrorBannerInputs(scanErrorMessage: string, macos: boolean): Omit<ScanErrorBannerProps, 'onOpenSystemSettings'> {
  if (isScanTimeOutText(scanErrorMessage)) {
    return { scanErrorMessage, errorSuggestion: undefined, permissionPath: null, showPermissionAction: false };
  }
  const permission = isPermissionIssue(scanErrorMessage);
  return {
    scanErrorMessage,
    errorSuggestion: buildErrorSuggestion(scanErrorMessage, macos) ?? undefined,
    permissionPath: permission ? extractInaccessiblePath(scanErrorMessage) : null,
    showPermissionAction: permission && scanErrorMessage !== '',
  };
}

/** Why the last scan failed, with a way to the disk permissions (macOS: its Full Disk Access pane) when the disk refused it. */
export function ScanErrorBanner({
  scanErrorMessage,
  errorSuggestion,
  permissionPath,
  showPermissionAction,
  onOpenSystemSettings,
}: ScanErrorBannerProps) {
  const { t } = useTranslation();
  const suffix = permissionPath !== null ? t('workspace.error.pathSuffix', { path: permissionPath }) : '';
  const permissionLabel = t('workspace.error.needsDiskPermission');
  return (
    <div className="orlo-scan-error-banner w-full">
      <div
        role="alert"
        className="flex items-start gap-3 rounded-xl border border-danger bg-danger-soft px-4 py-3 text-[13px] leading-5 text-danger"
      >
        <CircleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
        <div className="min-w-0 flex-1">
          <p className="font-medium">{t('workspace.error.scanFailed')}</p>
          <p className="mt-1 break-words [overflow-wrap:anywhere]" data-testid="scan-error-message">
            {(errorSuggestion || scanErrorMessage) + suffix}
          </p>
        </div>
        {showPermissionAction && (
          <button
            type="button"
            aria-label={permissionLabel}
            onClick={onOpenSystemSettings}
            className="inline-flex shrink-0 items-center gap-1 self-center rounded-full border border-warning bg-warning-soft px-2.5 py-1 text-[11px] leading-4 font-medium text-warning transition-colors hover:brightness-95"
          >
            <Shield className="size-3 shrink-0" aria-hidden />
            {permissionLabel}
          </button>
        )}
      </div>
    </div>
  );
}
