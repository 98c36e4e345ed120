import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import enUS from './locales/en-US.json';
import zhCN from './locales/zh-CN.json';

export type Language = 'en-US' | 'zh-CN';
export const languages: readonly Language[] = ['en-US', 'zh-CN'];

export const catalogues = { 'en-US': enUS, 'zh-CN': zhCN } as const;

/** One runtime for the page, ready when this module loads: views never wait. */
export const i18n = i18next.createInstance();
void i18n.use(initReactI18next).init({
  resources: {
    'en-US': { translation: enUS },
    'zh-CN': { translation: zhCN },
  },
  lng: 'zh-CN',
  fallbackLng: 'zh-CN',
  supportedLngs: [...languages],
  load: 'currentOnly',
  initAsync: false,
  // Every text renders as plain text, so nothing is escaped; values are never
  // read again for placeholders or references.
  interpolation: { escapeValue: false, skipOnVariables: true },
  nsSeparator: false,
  returnNull: false,
  react: { useSuspense: false },
});

/** "en-US" and "zh-CN" as they are; others by their language part; anything else Chinese. */
export function mapLanguage(language: string | null | undefined): Language {
  if (language === 'en-US' || language === 'zh-CN') return language;
  const lower = (language ?? '').toLowerCase();
  if (lower.startsWith('en')) return 'en-US';
  return 'zh-CN';
}

export function changeLanguage(language: string): void {
  void i18n.changeLanguage(mapLanguage(language));
}

/** The language the runtime shows, also the locale of the page's number and date texts. */
export function currentLanguage(): Language {
  return mapLanguage(i18n.resolvedLanguage ?? i18n.language);
}

interface NavigatorLike {
  languages?: readonly string[];
  language?: string;
}

/** The browser's first preferred language as one of the two; Chinese without one. */
export function detectSystemLocale(nav: NavigatorLike | undefined = globalThis.navigator): Language {
  if (!nav) return 'zh-CN';
  const first = nav.languages?.[0] ?? nav.language;
  if (!first) return 'zh-CN';
  const lower = first.toLowerCase();
  if (lower.startsWith('zh')) return 'zh-CN';
  if (lower.startsWith('en')) return 'en-US';
  return 'zh-CN';
}

export function resolveLocale(mode: string): string {
  return mode === 'system' ? detectSystemLocale() : mode;
}

/** The document's language tag for a page language. */
export function documentLanguage(language: Language): string {
  return language === 'en-US' ? 'en' : 'zh-CN';
}

// Screen readers choose their voice, and the browser its Han glyphs, by the
// document's language: it follows every change of the page's.
function markDocumentLanguage(): void {
  if (typeof document !== 'undefined') document.documentElement.lang = documentLanguage(currentLanguage());
}
i18n.on('languageChanged', markDocumentLanguage);
markDocumentLanguage();
