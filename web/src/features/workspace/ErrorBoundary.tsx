import { Component, type ErrorInfo, type ReactNode } from 'react';
import { i18n } from '../../i18n/i18n';
import { LookButton } from '../../ui/buttonLook';

export type ErrorFallback = (error: Error, reset: () => void) => ReactNode;

interface Props {
  children: ReactNode;
  resetKey?: unknown;
  fallback?: ErrorFallback;
}

interface State {
  hasError: boolean;
  error: Error | null;
  lastResetKey: unknown;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

export class ErrorBoundary extends Component<Props, State> {
  override state: State = { hasError: false, error: null, lastResetKey: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { hasError: true, error: asError(error) };
  }

  // A new reset key (a prop, so the guarded content is not remounted by it) forgets the error.
  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    if (!Object.is(props.resetKey, state.lastResetKey)) {
      return { hasError: false, error: null, lastResetKey: props.resetKey };
    }
    return null;
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[ErrorBoundary] Caught error:', error, info.componentStack);
  }

  reset = (): void => {
    this.setState({ hasError: false, error: null });
  };

  handleReload = (): void => {
    window.location.reload();
  };

  override render(): ReactNode {
    const { hasError, error } = this.state;
    if (!hasError || !error) return this.props.children;
    if (this.props.fallback) return this.props.fallback(error, this.reset);
    return <DefaultErrorFace message={error.message} onReload={this.handleReload} />;
  }
}

export function ErrorMessageBlock({ message, maxHeight }: { message: string; maxHeight: 'max-h-32' | 'max-h-28' }) {
  return (
    <pre
      className={`${maxHeight} overflow-auto whitespace-pre-wrap break-words rounded-md bg-muted p-2 text-left font-mono text-xs text-danger`}
    >
      {message}
    </pre>
  );
}

// Reads the runtime's language at the moment of the error, not via a hook:
// the face must render even when providers below the root are gone.
function DefaultErrorFace({ message, onReload }: { message: string; onReload(): void }) {
  return (
    <div className="orlo-command-ui flex h-dvh w-full items-center justify-center p-4">
      <div className="orlo-command-shell w-full max-w-md p-4 text-center" data-testid="error-boundary-default">
        <div className="text-[36px] leading-none" aria-hidden>
          !
        </div>
        <h1 className="mt-2 font-serif text-xl">{i18n.t('errorBoundary.title')}</h1>
        <p className="mt-2 text-[13px] leading-5 text-secondary-fg">{i18n.t('errorBoundary.description')}</p>
        <div className="mt-3">
          <ErrorMessageBlock message={message} maxHeight="max-h-32" />
        </div>
        <div className="mt-4">
          <LookButton size="sm" onClick={onReload}>
            {i18n.t('errorBoundary.reload')}
          </LookButton>
        </div>
      </div>
    </div>
  );
}
