import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { changeLanguage, resolveLocale } from '../i18n/i18n';
import { api } from '../lib/api';

interface LocaleContextValue {
  localeMode: string;
  setLocaleMode(mode: string): void;
}

const LocaleContext = createContext<LocaleContextValue | null>(null);

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [localeMode, setLocaleMode] = useState<string>('zh-CN');

  useEffect(() => {
    api.configRead().then(
      (settings) => setLocaleMode(settings.locale_mode),
      () => undefined, // the language stays Chinese
    );
  }, []);

  useEffect(() => {
    changeLanguage(resolveLocale(localeMode));
  }, [localeMode]);

  const value = useMemo(() => ({ localeMode, setLocaleMode }), [localeMode]);
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleContextValue {
  const value = useContext(LocaleContext);
  if (!value) throw new Error('useLocale must be used within a LocaleProvider');
  return value;
}
