export interface WindowToolbarProps {
  autoUpdateEnabled: boolean;
  onOpenRestore(): void;
  onOpenSettings(): void;
}
