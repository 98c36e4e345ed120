import type { DevelopmentCacheCategory } from '../../lib/types';
import { Placeholder } from '../Placeholder';

export interface ScanningPageProps {
  statusLabel: string;
  selectedCategories: readonly DevelopmentCacheCategory[];
  scanStartedAt: number | null;
  onBack(): void;
  onCancel(): void;
}

export default function ScanningPage({ onBack }: ScanningPageProps) {
  return <Placeholder name="ScanningPage" onBack={onBack} />;
}
