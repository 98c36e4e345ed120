import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../ui/Button';

/** Stands in for a view that is not built yet: its name, and Back where the view has one. */
export function Placeholder({ name, onBack, children }: { name: string; onBack?: () => void; children?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="orlo-command-ui flex h-full flex-col items-center justify-center gap-3" data-testid={`placeholder-${name}`}>
      <p className="text-sm text-secondary-fg">{name}</p>
      {children}
      {onBack && (
        <Button variant="outline" size="sm" onClick={onBack}>
          {t('workspace.common.back')}
        </Button>
      )}
    </div>
  );
}
