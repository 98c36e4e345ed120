import { useTranslation } from 'react-i18next';
import { LookButton } from '../../ui/buttonLook';
import { ErrorMessageBlock } from './ErrorBoundary';

interface Props {
  error: Error;
  reset(): void;
  /** Asks the workspace to return (to results with a report, else home). */
  onBack(): void;
}

export function StageErrorPanel({ error, reset, onBack }: Props) {
  const { t } = useTranslation();
  return (
    <div className="flex h-full w-full items-center justify-center">
      <section className="w-full max-w-md border-y border-border p-4 text-center" data-testid="stage-error-panel">
        <h2 className="text-base">{t('errorBoundary.title')}</h2>
        <p className="mt-2 text-[13px] leading-5 text-secondary-fg">{t('errorBoundary.description')}</p>
        <div className="mt-3">
          <ErrorMessageBlock message={error.message} maxHeight="max-h-28" />
        </div>
        <div className="mt-4 flex justify-center gap-2">
          <LookButton
            size="sm"
            variant="outline"
            onClick={() => {
              reset();
              onBack();
            }}
          >
            {t('workspace.common.back')}
          </LookButton>
          <LookButton size="sm" onClick={() => window.location.reload()}>
            {t('errorBoundary.reload')}
          </LookButton>
        </div>
      </section>
    </div>
  );
}
