import { afterEach, describe, expect, it, vi } from 'vitest';
import { Bridge, CONNECTION_LOST, NO_BACKEND, connect, errorText } from './bridge';

function recording() {
  const sent: Record<string, unknown>[] = [];
  const bridge = new Bridge({ send: (text) => sent.push(JSON.parse(text) as Record<string, unknown>) });
  const answer = (id: number, value: unknown) => bridge.deliver(JSON.stringify({ id, ok: true, value }));
  return { bridge, sent, answer };
}

afterEach(() => vi.restoreAllMocks());

describe('bridge', () => {
  it('resolves answers and rejects failures as text, in any order', async () => {
    const { bridge, sent, answer } = recording();
    const a = bridge.invoke('first');
    const b = bridge.invoke('second', { request: { x: 1 } });
    expect(sent).toEqual([
      { id: 1, cmd: 'first' },
      { id: 2, cmd: 'second', args: { request: { x: 1 } } },
    ]);
    bridge.deliver(JSON.stringify({ id: 2, ok: false, error: 'Scan already in progress' }));
    answer(1, { report: null });
    await expect(a).resolves.toEqual({ report: null });
    await expect(b).rejects.toBe('Scan already in progress');
  });

  it('keeps answers and events in arrival order', async () => {
    const { bridge, answer } = recording();
    const seen: string[] = [];
    const subscribing = bridge.listen('cleanup:progress', (e) => seen.push(`event ${String(e.payload)}`));
    answer(1, 7);
    await subscribing;
    const call = bridge.invoke('reclaim_apply').then(() => seen.push('answer'));
    bridge.deliver(JSON.stringify({ event: 'cleanup:progress', payload: 1 }));
    bridge.deliver(JSON.stringify({ event: 'cleanup:progress', payload: 2 }));
    answer(2, null);
    await call;
    expect(seen).toEqual(['event 1', 'event 2', 'answer']);
  });

  it('resolves listen only after its answer and stops delivery on unsubscribe', async () => {
    const { bridge, sent, answer } = recording();
    const handler = vi.fn();
    let resolved = false;
    const subscribing = bridge.listen('update:install-started', handler).then((u) => {
      resolved = true;
      return u;
    });
    await Promise.resolve();
    expect(resolved).toBe(false);
    expect(sent[0]).toEqual({ id: 1, cmd: 'plugin:event|listen', args: { event: 'update:install-started' } });
    answer(1, 42);
    const unsubscribe = await subscribing;
    bridge.deliver(JSON.stringify({ event: 'update:install-started', payload: { target_version: '1.0.0' } }));
    expect(handler).toHaveBeenCalledWith({
      event: 'update:install-started',
      id: 42,
      payload: { target_version: '1.0.0' },
    });
    unsubscribe();
    expect(sent[1]).toEqual({ id: 2, cmd: 'plugin:event|unlisten', args: { event: 'update:install-started', id: 42 } });
    bridge.deliver(JSON.stringify({ event: 'update:install-started', payload: {} }));
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('never calls a handler that another handler unsubscribed during the same event', async () => {
    const { bridge, answer } = recording();
    const second = vi.fn();
    let stopSecond: () => void = () => undefined;
    const first = bridge.listen('e', () => stopSecond());
    answer(1, 1);
    await first;
    const sub = bridge.listen('e', second);
    answer(2, 2);
    stopSecond = await sub;
    bridge.deliver(JSON.stringify({ event: 'e', payload: null }));
    expect(second).not.toHaveBeenCalled();
  });

  it.each([
    ['an object', { id: 1, ok: true, value: 1 }],
    ['a non-JSON string', '{"id":1,'],
    ['a fourth shape', JSON.stringify({ id: 1, result: 5 })],
    ['a list', JSON.stringify([1, true, 5])],
    ['an unknown id', JSON.stringify({ id: 99, ok: true, value: 1 })],
  ])('drops %s with a warning', async (_name, delivery) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { bridge, answer } = recording();
    const call = bridge.invoke('config_read');
    expect(() => bridge.deliver(delivery)).not.toThrow();
    expect(warn).toHaveBeenCalledTimes(1);
    answer(1, 'still answered');
    await expect(call).resolves.toBe('still answered');
  });

  it('drops a second answer to the same call', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { bridge, answer } = recording();
    const call = bridge.invoke('disk_overview');
    answer(1, 'one');
    answer(1, 'two');
    await expect(call).resolves.toBe('one');
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it('fails pending and later calls once the connection is lost', async () => {
    const { bridge } = recording();
    const pending = bridge.invoke('development_cache_scan');
    bridge.fail(CONNECTION_LOST);
    await expect(pending).rejects.toBe(CONNECTION_LOST);
    await expect(bridge.invoke('config_read')).rejects.toBe(CONNECTION_LOST);
  });

  it('fails every call at once without a backend', async () => {
    const bridge = connect({ location: { hash: '', host: 'x', protocol: 'http:' } });
    await expect(bridge.invoke('config_read')).rejects.toBe(NO_BACKEND);
    await expect(bridge.listen('cleanup:progress', () => undefined)).rejects.toBe(NO_BACKEND);
  });

  it('speaks to the WebKit message handler when it is present', async () => {
    const posted: unknown[] = [];
    const win: Parameters<typeof connect>[0] = {
      webkit: { messageHandlers: { vantor: { postMessage: (text: string) => posted.push(text) } } },
      location: { hash: '#token=abc', host: 'x', protocol: 'http:' },
    };
    const bridge = connect(win);
    const call = bridge.invoke('config_read');
    expect(posted).toEqual(['{"id":1,"cmd":"config_read"}']);
    win.__vantorBridge?.deliver('{"id":1,"ok":true,"value":{"theme_mode":"dark"}}');
    await expect(call).resolves.toEqual({ theme_mode: 'dark' });
  });
});

describe('errorText', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['plain text', 'plain text'],
    [42, '42'],
    [null, 'null'],
    [{ code: 1 }, '{"code":1}'],
  ])('%j reads %j', (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe('socket transport', () => {
  class FakeSocket extends EventTarget {
    static last: FakeSocket | null = null;
    sent: string[] = [];
    constructor(readonly url: string) {
      super();
      FakeSocket.last = this;
    }
    send(text: string) {
      this.sent.push(text);
    }
  }

  it('carries the token on the upgrade, sends early calls in order and fails on close', async () => {
    const bridge = connect({
      location: { hash: '#token=s3cr%2Bt', host: '127.0.0.1:4711', protocol: 'http:' },
      WebSocket: FakeSocket as unknown as typeof WebSocket,
    });
    const socket = FakeSocket.last as FakeSocket;
    expect(socket.url).toBe('ws://127.0.0.1:4711/bridge?token=s3cr%2Bt');
    const a = bridge.invoke('config_read');
    const b = bridge.invoke('disk_overview');
    expect(socket.sent).toEqual([]);
    socket.dispatchEvent(new Event('open'));
    expect(socket.sent.map((t) => (JSON.parse(t) as { cmd: string }).cmd)).toEqual(['config_read', 'disk_overview']);
    socket.dispatchEvent(new MessageEvent('message', { data: '{"id":1,"ok":true,"value":1}' }));
    await expect(a).resolves.toBe(1);
    socket.dispatchEvent(new Event('close'));
    await expect(b).rejects.toBe(CONNECTION_LOST);
    await expect(bridge.invoke('restore_list')).rejects.toBe(CONNECTION_LOST);
  });
});
