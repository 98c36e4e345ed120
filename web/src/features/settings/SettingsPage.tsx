import { Placeholder } from '../Placeholder';

export interface SettingsPageProps {
  initialTab?: string;
  onBack(): void;
}

export default function SettingsPage({ onBack }: SettingsPageProps) {
  return <Placeholder name="SettingsPage" onBack={onBack} />;
}
