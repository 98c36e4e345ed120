// One run of work that talks to the backend: the events it listens to and the
// answers it waits for belong to it and end with it, so whatever arrives after
// the end (a late answer, an event, a subscription that completes late)
// changes nothing.
import { listen as bridgeListen, type EventHandler, type Unsubscribe } from './bridge';

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: unknown };

export type Subscribe = <P>(event: string, handler: EventHandler<P>) => Promise<Unsubscribe>;

export class Run {
  private ended = false;
  private readonly cleanups: (() => void)[] = [];

  constructor(private readonly subscribe: Subscribe = bridgeListen) {}

  /** True until `end`. */
  get active(): boolean {
    return !this.ended;
  }

  /**
   * Subscribes `handler` to `event` for this run: it is called only while the
   * run is active. Resolves false when the run ended while subscribing (the
   * subscription is then ended at once); rejects when the subscription fails.
   */
  async listen<P>(event: string, handler: (payload: P) => void): Promise<boolean> {
    const unsubscribe = await this.subscribe<P>(event, (e) => {
      if (!this.ended) handler(e.payload);
    });
    if (this.ended) {
      unsubscribe();
      return false;
    }
    this.cleanups.push(unsubscribe);
    return true;
  }

  /** Waits for `answer`; null when the run ended before it settled, its failure included. */
  async call<T>(answer: Promise<T>): Promise<Outcome<T> | null> {
    let outcome: Outcome<T>;
    try {
      outcome = { ok: true, value: await answer };
    } catch (error) {
      outcome = { ok: false, error };
    }
    return this.ended ? null : outcome;
  }

  /** Runs `cleanup` when the run ends (at once when it has ended already). */
  own(cleanup: () => void): void {
    if (this.ended) cleanup();
    else this.cleanups.push(cleanup);
  }

  /** Ends the run and its subscriptions; a second end does nothing. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }
}

/** At most one run at a time: starting one ends the one before. */
export class RunSlot {
  private run: Run | null = null;

  constructor(private readonly subscribe: Subscribe = bridgeListen) {}

  get current(): Run | null {
    return this.run;
  }

  start(): Run {
    this.run?.end();
    const run = new Run(this.subscribe);
    this.run = run;
    return run;
  }

  /** Ends the current run; with `only`, only when that run is the current one. */
  end(only?: Run): void {
    const run = this.run;
    if (!run || (only && run !== only)) return;
    this.run = null;
    run.end();
  }
}
