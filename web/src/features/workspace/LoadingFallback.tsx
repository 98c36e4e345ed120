import { LoaderCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';

export function LoadingFallback() {
  const { t } = useTranslation();
  return (
    <div role="status" aria-label={t('workspace.loading')} className="flex h-full w-full items-center justify-center">
      <LoaderCircle className="size-5 animate-spin text-muted-foreground" aria-hidden />
    </div>
  );
}
