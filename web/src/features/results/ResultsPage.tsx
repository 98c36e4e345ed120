import { Placeholder } from '../Placeholder';

export interface ResultsPageProps {
  onBack(): void;
}

export default function ResultsPage({ onBack }: ResultsPageProps) {
  return <Placeholder name="ResultsPage" onBack={onBack} />;
}
