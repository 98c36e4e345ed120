// Ready sets of classes that views put on their elements.

export const pageColumnClass = 'ml-auto mr-0 w-full min-w-0 max-w-[920px] pb-4';

export const scrollAreaClass = 'min-h-0 flex-1 overflow-y-auto overflow-x-hidden overscroll-contain [scrollbar-gutter:stable]';

export const wrappingScrollAreaClass = `${scrollAreaClass} max-w-full [overflow-wrap:anywhere]`;

export const panelClass = 'glass-panel min-w-0 max-w-full text-card-foreground shadow-[0_18px_60px_hsl(var(--shadow-color)/0.1)]';

export const paddedPanelClass = `${panelClass} p-4`;

export const textInputClass =
  'glass-input h-9 min-w-0 max-w-full overflow-x-hidden px-3 text-[13px] text-foreground placeholder:text-muted-foreground disabled:cursor-not-allowed disabled:opacity-50';

export const settingsRowClass = 'orlo-settings-item flex flex-row items-center justify-between gap-4';

export const settingsRowCompactClass = `${settingsRowClass} py-3`;

export const settingsListClass = 'orlo-settings-item-list';

export const dialogOverlayClass = 'fixed inset-0 z-50 bg-background/72 backdrop-blur-[24px]';

export const dialogPanelClass =
  'fixed left-1/2 top-1/2 z-50 grid -translate-x-1/2 -translate-y-1/2 gap-3 rounded-[8px] border border-border bg-popover p-4 text-popover-foreground shadow-[0_18px_54px_hsl(var(--shadow-color)/0.26)] outline-none';
