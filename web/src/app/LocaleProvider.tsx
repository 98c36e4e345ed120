import { useEffect, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { changeLanguage, resolveLocale } from '../i18n/i18n';
import { selectLocaleMode, settingsStore } from '../stores/settingsStore';

/** Sets the translation runtime's language from the stored language mode. */
export function LocaleProvider({ children }: { children: ReactNode }) {
  const localeMode = useStore(settingsStore, selectLocaleMode);

  useEffect(() => {
    changeLanguage(resolveLocale(localeMode));
  }, [localeMode]);

  return children;
}
