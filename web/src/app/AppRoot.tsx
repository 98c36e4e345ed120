import { AppShell } from './AppShell';
import { ErrorBoundary } from '../features/workspace/ErrorBoundary';
import { LocaleProvider } from './LocaleProvider';
import { ThemeProvider } from './ThemeProvider';

export function AppRoot() {
  return (
    <ErrorBoundary>
      <ThemeProvider>
        <LocaleProvider>
          <AppShell />
        </LocaleProvider>
      </ThemeProvider>
    </ErrorBoundary>
  );
}
