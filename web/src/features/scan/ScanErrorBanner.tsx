export interface ScanErrorBannerProps {
  scanErrorMessage: string;
  errorSuggestion?: string | undefined;
  permissionPath: string | null;
  showPermissionAction: boolean;
  onOpenSystemSettings(): void;
}

/** The banner's inputs, derived from the scan's error text. */
export function scanErrorBannerInputs(scanErrorMessage: string): Omit<ScanErrorBannerProps, 'onOpenSystemSettings'> {
  return { scanErrorMessage, permissionPath: null, showPermissionAction: false };
}

// Stand-in until the home view is built.
export function ScanErrorBanner({ scanErrorMessage }: ScanErrorBannerProps) {
  return <div role="alert">{scanErrorMessage}</div>;
}
