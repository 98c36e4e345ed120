// The page's one connection to the backend. Messages are JSON texts both ways:
// page -> backend {"id","cmd","args"?}; backend -> page {"id","ok":true,"value"},
// {"id","ok":false,"error"} or {"event","payload"}. The transport is chosen once.

export const NO_BACKEND = 'no backend connection';
export const CONNECTION_LOST = 'connection to the backend was lost';

export interface Transport {
  send(text: string): void;
}

export interface EventRecord<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

export type EventHandler<P = unknown> = (event: EventRecord<P>) => void;
export type Unsubscribe = () => void;

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

interface Subscription {
  id: number;
  handler: EventHandler;
  active: boolean;
}

/** The text a failure reaches the caller as: an error's message, else the value as plain text. */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly subscriptions = new Map<string, Subscription[]>();
  private failure: string | null;

  /** A bridge without a transport fails every call with `unavailable`. */
  constructor(
    private readonly transport: Transport | null,
    unavailable: string = NO_BACKEND,
  ) {
    this.failure = transport ? null : unavailable;
  }

  /** Calls a command or shell operation; a failure rejects with its text (`errorText`). */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    if (this.failure !== null) return Promise.reject(this.failure);
    const id = this.nextId++;
    const message = args === undefined ? { id, cmd } : { id, cmd, args };
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.transport?.send(JSON.stringify(message));
      } catch (error) {
        this.pending.delete(id);
        reject(errorText(error));
      }
    });
  }

  /**
   * Subscribes to an event; resolves once the backend has answered. After the
   * returned operation runs the handler is never called again, not even for
   * a delivery that was already on its way.
   */
  async listen<P = unknown>(event: string, handler: EventHandler<P>): Promise<Unsubscribe> {
    const id = await this.invoke<number>('plugin:event|listen', { event });
    const subscription: Subscription = { id, handler: handler as EventHandler, active: true };
    const list = this.subscriptions.get(event) ?? [];
    list.push(subscription);
    this.subscriptions.set(event, list);
    return () => {
      if (!subscription.active) return;
      subscription.active = false;
      const rest = (this.subscriptions.get(event) ?? []).filter((s) => s !== subscription);
      if (rest.length) this.subscriptions.set(event, rest);
      else this.subscriptions.delete(event);
      this.invoke('plugin:event|unlisten', { event, id }).catch(() => {
        // Nothing more reaches the handler either way.
      });
    };
  }

  /** One message from the backend. Anything malformed is dropped with a warning. */
  deliver(text: unknown): void {
    if (typeof text !== 'string') {
      console.warn('bridge: dropped a delivery that is not a string');
      return;
    }
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      console.warn('bridge: dropped a delivery that is not JSON');
      return;
    }
    if (!isRecord(message)) {
      console.warn('bridge: dropped a delivery of unknown shape');
      return;
    }
    if (typeof message.event === 'string' && 'payload' in message && !('id' in message)) {
      this.dispatch(message.event, message.payload);
      return;
    }
    const id = message.id;
    const answered =
      typeof id === 'number' && ((message.ok === true && 'value' in message) || (message.ok === false && 'error' in message));
    if (!answered) {
      console.warn('bridge: dropped a delivery of unknown shape');
      return;
    }
    const pending = this.pending.get(id);
    if (!pending) {
      console.warn(`bridge: dropped an answer to unknown call ${id}`);
      return;
    }
    this.pending.delete(id);
    if (message.ok === true) pending.resolve(message.value);
    else pending.reject(errorText(message.error));
  }

  /** The connection is gone: every pending and later call fails with `reason`. */
  fail(reason: string): void {
    if (this.failure === null) this.failure = reason;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(this.failure);
  }

  private dispatch(event: string, payload: unknown): void {
    const list = this.subscriptions.get(event);
    if (!list) return;
    for (const s of [...list]) {
      // A handler may unsubscribe another one while this event is dispatched.
      if (!s.active) continue;
      try {
        s.handler({ event, id: s.id, payload });
      } catch (error) {
        console.error(`bridge: handler of ${event} failed`, error);
      }
    }
  }
}

interface WebKitHandler {
  postMessage(text: string): void;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: { vantor?: WebKitHandler } };
  __vantorBridge?: { deliver(text: unknown): void };
  location: { hash: string; host: string; protocol: string };
  WebSocket?: typeof WebSocket;
}

export function launchToken(hash: string): string | null {
  const token = new URLSearchParams(hash.replace(/^#/, '')).get('token');
  return token ? token : null;
}

/** A socket to /bridge; calls made before it opens go out in order once it does. */
class SocketTransport implements Transport {
  private readonly early: string[] = [];
  private open = false;

  constructor(
    private readonly socket: WebSocket,
    bridge: () => Bridge,
  ) {
    socket.addEventListener('open', () => {
      this.open = true;
      for (const text of this.early.splice(0)) socket.send(text);
    });
    socket.addEventListener('message', (event: MessageEvent) => bridge().deliver(event.data));
    socket.addEventListener('close', () => bridge().fail(CONNECTION_LOST));
  }

  send(text: string): void {
    if (this.open) this.socket.send(text);
    else this.early.push(text);
  }
}

/** Picks the transport for this page: the shell's message handler, the loopback socket, or none. */
export function connect(win: BridgeWindow): Bridge {
  const handler = win.webkit?.messageHandlers?.vantor;
  if (handler && typeof handler.postMessage === 'function') {
    const bridge = new Bridge({ send: (text) => handler.postMessage(text) });
    win.__vantorBridge = { deliver: (text) => bridge.deliver(text) };
    return bridge;
  }
  const token = launchToken(win.location.hash);
  if (token && win.WebSocket) {
    const scheme = win.location.protocol === 'https:' ? 'wss' : 'ws';
    const socket = new win.WebSocket(`${scheme}://${win.location.host}/bridge?token=${encodeURIComponent(token)}`);
    let bridge: Bridge | null = null;
    const transport = new SocketTransport(socket, () => bridge as Bridge);
    bridge = new Bridge(transport);
    return bridge;
  }
  return new Bridge(null);
}

let current: Bridge | null = null;

/** The page's bridge, connected on first use. */
export function getBridge(): Bridge {
  current ??= typeof window === 'undefined' ? new Bridge(null) : connect(window as unknown as BridgeWindow);
  return current;
}

/** Replaces the page's bridge (tests only). */
export function setBridge(bridge: Bridge | null): void {
  current = bridge;
}

export function listen<P = unknown>(event: string, handler: EventHandler<P>): Promise<Unsubscribe> {
  return getBridge().listen(event, handler);
}
