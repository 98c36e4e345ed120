import { useEffect, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { selectThemeMode, settingsStore } from '../stores/settingsStore';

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

/** Applies the stored theme mode, and follows the system while that mode is "system". */
export function ThemeProvider({ children }: { children: ReactNode }) {
  const themeMode = useStore(settingsStore, selectThemeMode);

  useEffect(() => {
    applyTheme(resolveTheme(themeMode));
    if (themeMode !== 'system' || typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(darkQuery);
    const follow = () => applyTheme(resolveTheme('system'));
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, [themeMode]);

  return children;
}
