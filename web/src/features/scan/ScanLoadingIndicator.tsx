import { memo } from 'react';

/** The scan's animated mark: a breathing halo, a turning ring and a pulsing dot, 64 px square. */
export const ScanLoadingIndicator = memo(function ScanLoadingIndicator() {
  return (
    <div className="orlo-scan-loader size-16 shrink-0" aria-hidden="true" data-testid="scan-loading-indicator">
      <div className="orlo-scan-loader-halo" />
      <div className="orlo-scan-loader-sweep" />
      <div className="orlo-scan-loader-core">
        <div className="orlo-scan-loader-dot" />
      </div>
    </div>
  );
});
