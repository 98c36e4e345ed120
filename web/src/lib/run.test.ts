import { describe, expect, it } from 'vitest';
import type { EventHandler, Unsubscribe } from './bridge';
import { Run, RunSlot, type Subscribe } from './run';

/** Subscriptions complete when the test says; `live` counts those in place and not ended. */
function fakeEvents() {
  const handlers = new Map<number, { event: string; handler: EventHandler }>();
  const waiting: { complete(): void; fail(error: unknown): void }[] = [];
  let next = 1;
  const subscribe: Subscribe = <P>(event: string, handler: EventHandler<P>) =>
    new Promise<Unsubscribe>((resolve, reject) => {
      waiting.push({
        complete() {
          const id = next++;
          handlers.set(id, { event, handler: handler as EventHandler });
          resolve(() => handlers.delete(id));
        },
        fail: reject,
      });
    });
  return {
    subscribe,
    completeAll: () => waiting.splice(0).forEach((w) => w.complete()),
    failNext: (error: unknown) => waiting.shift()?.fail(error),
    live: () => handlers.size,
    emit(event: string, payload: unknown) {
      for (const h of [...handlers.values()]) if (h.event === event) h.handler({ event, id: 0, payload });
    },
  };
}

describe('a run', () => {
  it('delivers events while active and ends its subscriptions and cleanups together', async () => {
    const events = fakeEvents();
    const run = new Run(events.subscribe);
    const seen: unknown[] = [];
    const cleaned: string[] = [];
    const subscribed = Promise.all([run.listen('a', (p) => seen.push(p)), run.listen('b', (p) => seen.push(p))]);
    events.completeAll();
    expect(await subscribed).toEqual([true, true]);
    run.own(() => cleaned.push('ticker'));
    events.emit('a', 1);
    events.emit('b', 2);
    run.end();
    run.end();
    events.emit('a', 3);
    expect([seen, cleaned, events.live(), run.active]).toEqual([[1, 2], ['ticker'], 0, false]);
    run.own(() => cleaned.push('late'));
    expect(cleaned).toEqual(['ticker', 'late']);
  });

  // Stopped, reset or replaced while subscribing: the subscription that
  // completes afterwards is ended at once and says so.
  it('ends a subscription that completes after the run ended', async () => {
    const events = fakeEvents();
    const run = new Run(events.subscribe);
    const seen: unknown[] = [];
    const subscribed = run.listen('a', (p) => seen.push(p));
    run.end();
    events.completeAll();
    expect(await subscribed).toBe(false);
    events.emit('a', 1);
    expect([seen, events.live()]).toEqual([[], 0]);
  });

  it('passes a failed subscription on to the caller', async () => {
    const events = fakeEvents();
    const subscribed = new Run(events.subscribe).listen('a', () => undefined);
    events.failNext('no backend connection');
    await expect(subscribed).rejects.toBe('no backend connection');
  });

  // `call` waits at least one step, so an end right after it comes first.
  it.each<[string, () => Promise<string>, boolean, unknown]>([
    ['an answer', () => Promise.resolve('done'), false, { ok: true, value: 'done' }],
    ['a failure', () => Promise.reject('refused'), false, { ok: false, error: 'refused' }],
    ['an answer after the end', () => Promise.resolve('done'), true, null],
    ['a failure after the end', () => Promise.reject('refused'), true, null],
  ])('gives %s as its outcome', async (_case, answer, endFirst, expected) => {
    const run = new Run(fakeEvents().subscribe);
    const outcome = run.call(answer());
    if (endFirst) run.end();
    expect(await outcome).toEqual(expected);
  });
});

describe('a run slot', () => {
  it('holds one run at a time; an end names the run it means', async () => {
    const events = fakeEvents();
    const slot = new RunSlot(events.subscribe);
    const first = slot.start();
    const firstSubscribed = first.listen('a', () => undefined);
    const second = slot.start();
    const lateOutcome = first.call(Promise.resolve('old'));
    events.completeAll();
    expect([await firstSubscribed, first.active, second.active, slot.current]).toEqual([false, false, true, second]);
    expect(await lateOutcome).toBeNull();

    // An earlier run's end leaves its successor alone.
    slot.end(first);
    expect([second.active, slot.current]).toEqual([true, second]);
    slot.end();
    expect([second.active, slot.current]).toEqual([false, null]);
  });
});
