import { Placeholder } from '../Placeholder';

export interface ScanningPageProps {
  onBack(): void;
}

export default function ScanningPage({ onBack }: ScanningPageProps) {
  return <Placeholder name="ScanningPage" onBack={onBack} />;
}
