import { Files, ListTree, Timer } from 'lucide-react';
import { memo, useEffect, useEffectEvent, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { currentLanguage, type Language } from '../../i18n/i18n';
import { panelClass } from '../../ui/guiClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { useRowWindow } from '../../ui/rowWindow';
import {
  elapsedSeconds,
  elapsedText,
  fileCountText,
  followEndOffset,
  isNearListEnd,
  measurePathWindow,
  pathOverscan,
  pathRowHeight,
  scanDisplayPath,
} from './scanStatus';

const clockIntervalMs = 500;
const tileLabelClass = 'text-[15px] font-medium text-muted-foreground';
const tileValueClass = 'whitespace-nowrap text-lg font-semibold tabular-nums text-foreground';
const tileIconClass = 'size-4 shrink-0 text-muted-foreground';

export const ElapsedTimeTile = memo(function ElapsedTimeTile({ scanStartedAt }: { scanStartedAt: number | null }) {
  const { t } = useTranslation();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), clockIntervalMs);
    return () => clearInterval(timer);
  }, []);
  return (
    <div className="flex items-center gap-2" data-testid="scan-elapsed-time">
      <Timer className={tileIconClass} aria-hidden="true" />
      <span className={tileLabelClass}>{t('workspace.scanning.elapsedTime')}</span>
      <span className={mergeClasses(tileValueClass, 'inline-block w-[82px]')}>{elapsedText(elapsedSeconds(now, scanStartedAt), t)}</span>
    </div>
  );
});

export const ScannedFileCountTile = memo(function ScannedFileCountTile({
  scannedFileCount,
  locale,
}: {
  scannedFileCount: number;
  locale: Language;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2" data-testid="scan-file-count">
      <Files className={tileIconClass} aria-hidden="true" />
      <span className={tileLabelClass}>{t('workspace.scanning.scannedFiles')}</span>
      <span className={tileValueClass}>{fileCountText(scannedFileCount, locale, t)}</span>
    </div>
  );
});

/**
 * The recent paths, oldest first, drawing only the rows in view and the
 * overscan. While it sits at its end it follows each new path.
 */
function ScanPathList({ paths, scannedFileCount, home }: { paths: readonly string[]; scannedFileCount: number; home: string | null }) {
  const { t } = useTranslation();
  const listRef = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  // The offset the list itself last scrolled to: its own scroll event must not
  // be read as the user's, since rows may have been added before it arrives.
  const followedTop = useRef<number | null>(null);
  const count = paths.length;
  // Every row is drawn until the list has been laid out.
  const rows = useRowWindow({
    count,
    rowHeight: pathRowHeight,
    overscan: pathOverscan,
    scrollRef: listRef,
    heightBeforeLayout: Number.POSITIVE_INFINITY,
    drawnRows: measurePathWindow,
  });

  const follow = useEffectEvent(() => {
    const list = listRef.current;
    if (!list) return;
    if (following.current) {
      const top = followEndOffset(list.scrollHeight, list.clientHeight);
      followedTop.current = top;
      list.scrollTop = top;
    }
    rows.remeasure();
  });

  useEffect(() => {
    // A newer change replaces the frame still pending from an earlier one.
    const frame = requestAnimationFrame(() => follow());
    return () => cancelAnimationFrame(frame);
  }, [count, scannedFileCount]);

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    const own = followedTop.current !== null && Math.abs(list.scrollTop - followedTop.current) < 1;
    if (!own) {
      followedTop.current = null;
      following.current = isNearListEnd(list.scrollHeight, list.clientHeight, list.scrollTop);
    }
  };

  return (
    <div
      ref={listRef}
      role="list"
      tabIndex={0}
      aria-label={t('workspace.scanning.recentFiles')}
      data-testid="scan-status-path-list"
      className="orlo-scan-file-log min-h-0 flex-1 px-4 [overflow-anchor:none]"
      onScroll={onScroll}
    >
      <div style={{ height: rows.total }}>
        <div aria-hidden="true" style={{ height: rows.before }} />
        {rows.indexes.map((index) => {
          const path = paths[index]!;
          const text = scanDisplayPath(path, home);
          return (
            <div
              key={`${index}:${path}`}
              role="listitem"
              aria-posinset={index + 1}
              aria-setsize={count}
              title={text}
              className={mergeClasses(
                'h-6 select-none truncate font-mono text-xs leading-[23px] text-secondary-fg',
                index > 0 && 'border-t border-border/70',
              )}
            >
              {text}
            </div>
          );
        })}
        <div aria-hidden="true" style={{ height: rows.after }} />
      </div>
    </div>
  );
}

export interface ScanStatusPanelViewProps {
  recentPaths: readonly string[];
  scannedFileCount: number;
  scanStartedAt: number | null;
  /** The home folder as the backend named it, for "~"; null while not known. */
  home?: string | null;
}

export function ScanStatusPanelView({ recentPaths, scannedFileCount, scanStartedAt, home = null }: ScanStatusPanelViewProps) {
  // The hook re-renders the panel when the language changes.
  const { t } = useTranslation();
  const locale = currentLanguage();
  return (
    <section
      role="region"
      aria-label={t('workspace.scanning.scanStatus')}
      className={mergeClasses(panelClass, 'flex h-full min-h-0 w-full flex-col overflow-hidden p-0')}
    >
      <div className="flex min-h-12 shrink-0 select-none flex-wrap items-center justify-start gap-3 border-b border-border/70 px-4 py-2 md:h-12 md:flex-nowrap md:justify-between md:gap-12 md:py-0">
        <div className="flex items-center gap-2">
          <ListTree className={tileIconClass} aria-hidden="true" />
          <span className={tileLabelClass}>{t('workspace.scanning.recentFiles')}</span>
        </div>
        <ElapsedTimeTile scanStartedAt={scanStartedAt} />
        <ScannedFileCountTile scannedFileCount={scannedFileCount} locale={locale} />
      </div>
      {recentPaths.length > 0 && <ScanPathList paths={recentPaths} scannedFileCount={scannedFileCount} home={home} />}
    </section>
  );
}
