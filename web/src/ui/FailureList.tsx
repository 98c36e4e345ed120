// The items an action could not carry out, each with what names it and the
// backend's reason. A short list that scrolls; it takes focus so that the
// keyboard can scroll it too.
import { mergeClasses } from './mergeClasses';

export interface FailureItem {
  key: string;
  /** What names the item: a path, or a title. */
  name: string;
  /** A second, quieter line naming it (a path under a title). */
  detail?: string;
  message: string;
}

export interface FailureListProps {
  items: readonly FailureItem[];
  /** The id of the element whose text names the list. */
  labelledBy: string;
  /** Paths read best in the monospace face. */
  mono?: boolean;
  className?: string;
  'data-testid'?: string;
}

export function FailureList({ items, labelledBy, mono = false, className, ...rest }: FailureListProps) {
  if (items.length === 0) return null;
  return (
    <ul
      tabIndex={0}
      aria-labelledby={labelledBy}
      data-testid={rest['data-testid']}
      className={mergeClasses('orlo-failure-list flex max-h-32 w-full flex-col gap-1.5 text-left', className)}
    >
      {items.map((item) => (
        <li key={item.key} className="flex min-w-0 flex-col gap-0.5 [overflow-wrap:anywhere]" data-failure-key={item.key}>
          <span className={mergeClasses('text-xs font-medium text-foreground', mono && 'font-mono text-[11px]')}>{item.name}</span>
          {item.detail && <span className="font-mono text-[11px] text-muted-foreground">{item.detail}</span>}
          {item.message && <span className="text-[11px] text-muted-foreground">{item.message}</span>}
        </li>
      ))}
    </ul>
  );
}
