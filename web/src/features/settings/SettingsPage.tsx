import { Placeholder } from '../Placeholder';

export interface SettingsPageProps {
  initialTab?: string;
  onBack(): void;
}

export default function SettingsPage({ initialTab, onBack }: SettingsPageProps) {
  return (
    <Placeholder name="SettingsPage" onBack={onBack}>
      <p className="text-xs text-secondary-fg" data-testid="settings-initial-tab">
        {initialTab}
      </p>
    </Placeholder>
  );
}
