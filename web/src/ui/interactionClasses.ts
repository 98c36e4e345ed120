/** Sidebar entries and navigation lists. */
export function navItemClass(active: boolean): string {
  return active ? 'bg-primary/12 text-primary' : 'text-muted-foreground hover:bg-primary/12 hover:text-primary';
}

/** Rows that can be selected. */
export function selectableRowClass(selected: boolean): string {
  return selected ? 'bg-primary/10 transition-colors duration-150' : 'transition-colors duration-150 hover:bg-primary/8';
}
