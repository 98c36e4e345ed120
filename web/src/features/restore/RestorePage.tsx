import { Placeholder } from '../Placeholder';

export interface RestorePageProps {
  onBack(): void;
}

export default function RestorePage({ onBack }: RestorePageProps) {
  return <Placeholder name="RestorePage" onBack={onBack} />;
}
