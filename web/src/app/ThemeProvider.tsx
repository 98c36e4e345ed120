import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { api } from '../lib/api';

export type ThemeMode = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

const darkQuery = '(prefers-color-scheme: dark)';

function systemIsDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(darkQuery).matches;
}

/** "light" and "dark" stay; anything else follows the system at this moment. */
export function resolveTheme(mode: string): ResolvedTheme {
  if (mode === 'light' || mode === 'dark') return mode;
  return systemIsDark() ? 'dark' : 'light';
}

/** The same three marks as the boot script. */
export function applyTheme(theme: ResolvedTheme): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = theme;
  root.classList.toggle('dark', theme === 'dark');
}

interface ThemeContextValue {
  // A hand-edited settings file may hold any text here.
  themeMode: string;
  setThemeMode(mode: string): void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeMode, setThemeMode] = useState<string>('system');

  useEffect(() => {
    api.configRead().then(
      (settings) => setThemeMode(settings.theme_mode),
      (error: unknown) => console.error('failed to read theme config', error),
    );
  }, []);

  useEffect(() => {
    applyTheme(resolveTheme(themeMode));
    if (themeMode !== 'system' || typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(darkQuery);
    const follow = () => applyTheme(resolveTheme('system'));
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, [themeMode]);

  const value = useMemo(() => ({ themeMode, setThemeMode }), [themeMode]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}
