import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { currentLanguage } from '../../i18n/i18n';
import { scanStore, type ScanState } from '../../stores/scanStore';
import { announceEveryMs, fileCountText, scanAnnouncement } from './scanStatus';

/**
 * The scan's status line as a polite live region, read out by screen readers
 * in place of the path list (hundreds of rows a second): at most one line
 * every few seconds, and the end at once. Nothing of it is drawn.
 */
export function ScanStatusAnnouncer() {
  const { t } = useTranslation();
  const locale = currentLanguage();
  const [line, setLine] = useState('');
  useEffect(() => {
    const lineOf = (s: ScanState) =>
      scanAnnouncement(s.status === 'done', s.progressPercent, fileCountText(s.scannedFileCount, locale, t), t);
    // An unchanged line is not spoken again.
    const timer = setInterval(() => setLine(lineOf(scanStore.getState())), announceEveryMs);
    const unsubscribe = scanStore.subscribe((s, before) => {
      if (s.status === 'done' && before.status !== 'done') setLine(lineOf(s));
    });
    return () => {
      clearInterval(timer);
      unsubscribe();
    };
  }, [locale, t]);
  return (
    <p aria-live="polite" aria-atomic="true" className="sr-only" data-testid="scan-status-announcement">
      {line}
    </p>
  );
}
