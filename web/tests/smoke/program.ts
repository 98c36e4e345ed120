// The real program on its loopback backend, for runs that drive its page:
// started with a fixture's folders and nothing of the caller's desktop,
// its address read from launch-url, ended with SIGTERM; the page opened in
// Chromium with its WebSocket frames and policy violations recorded.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page, WebSocket as PageSocket } from 'playwright-core';
import WebSocket from 'ws';
import { watchPolicyViolations } from '../e2e/support/chromium';
import type { Folders } from './fixture';

export class RunFailure extends Error {}

// The launch address holds the page's token: nothing printed may carry it.
// Playwright's messages come coloured for a terminal; the log wants text.
const secrets: string[] = [];
export function redact(text: string): string {
  // eslint-disable-next-line no-control-regex -- the terminal's colour escapes start with ESC
  let plain = text.replace(/\x1b\[[0-9;]*m/g, '');
  for (const s of secrets) plain = plain.split(s).join('<token>');
  return plain;
}

const began = Date.now();
let runName = 'page road';
/** Names the run in every line it prints. */
export function nameRun(name: string) {
  runName = name;
}
/** Prints a line with the run's name. */
export function tell(text: string, to: (line: string) => void = console.log) {
  to(redact(`${runName}: ${text}`));
}
/** Prints a step with the seconds since the run began. */
export function say(text: string) {
  tell(`${((Date.now() - began) / 1000).toFixed(1)} s: ${text}`);
}

export function within<T>(ms: number, what: string, promise: Promise<T>): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new RunFailure(`waited ${ms / 1000} s for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/** Waits until `test` holds, asking every `every` ms. */
export async function until(ms: number, what: string, test: () => boolean | Promise<boolean>, every = 20) {
  const deadline = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > deadline) throw new RunFailure(`waited ${ms / 1000} s for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

// A sanitizer's report goes to the standard error and need not end the process.
const sanitizerReport = /ERROR: (Address|Leak|Undefined)Sanitizer|runtime error: /;

// Freezes a process and, given a number of microseconds on a line of standard
// input, lets it run for that long (0: not at all) and freezes it again,
// saying "stopped" once every thread of it has stopped. Each thread is told
// on its own (tgkill): a stop sent to the process waits for one of its
// threads to be scheduled, while a running thread went on. At real-time
// priority where the system grants it, so that a slice stays short however
// busy the machine is (the driver's own timing would not).
const stepperScript = `
import ctypes, os, platform, signal, sys, time
pid = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
tgkill = {"x86_64": 234, "aarch64": 131}.get(platform.machine())
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except OSError:
    pass

def states():
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
            out.append((int(tid), text[text.rindex(")") + 2]))
        except OSError:
            pass
    return out

def stop():
    for tid, _ in states():
        if tgkill is None:
            os.kill(pid, signal.SIGSTOP)
        else:
            libc.syscall(tgkill, pid, tid, signal.SIGSTOP)
    while not all(state in "tTXZ" for _, state in states()):
        time.sleep(0.0001)

for line in sys.stdin:
    try:
        if int(line) > 0:
            os.kill(pid, signal.SIGCONT)
            time.sleep(int(line) / 1e6)
        stop()
    except OSError:
        pass  # the process is gone
    print("stopped", flush=True)
`;

/** Freezes a process and runs it in slices, through a helper (see stepperScript) that ends with the process. */
class Stepper {
  private readonly helper: ChildProcess;
  private waiting: (() => void)[] = [];

  constructor(target: ChildProcess) {
    this.helper = spawn('/usr/bin/python3', ['-c', stepperScript, String(target.pid)], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.helper.stdout?.on('data', (chunk: Buffer) => {
      const lines = chunk.toString().split('\n').length - 1;
      for (let i = 0; i < lines; i++) this.waiting.shift()?.();
    });
    // A slice asked for when the process or the helper is gone ends at once.
    const release = () => {
      for (const resume of this.waiting.splice(0)) resume();
    };
    this.helper.on('exit', release);
    target.on('exit', () => {
      this.helper.kill('SIGKILL');
      release();
    });
  }

  /** Lets the process run for `us` microseconds (none for 0); resolves once every thread of it has stopped. */
  step(us: number): Promise<void> {
    return new Promise((resume) => {
      this.waiting.push(resume);
      this.helper.stdin?.write(`${us}\n`);
    });
  }
}

/** The runtime folder's files of the single instance: its socket and the loopback address. */
export function instanceFiles(folders: Folders): { socket: string; launchUrl: string } {
  const dir = join(folders.runtimeDir, 'vantor');
  return { socket: join(dir, 'instance.sock'), launchUrl: join(dir, 'launch-url') };
}

/**
 * `vantor --backend=http` with the fixture's home, temporary and runtime
 * folders, the recording `xdg-open` first on its PATH, and no display or
 * session bus. The sanitizer's settings of the caller pass through.
 */
export class Program {
  readonly child: ChildProcess;
  output = '';
  private readonly ended: Promise<Exit>;
  private readonly launchFile: string;
  // The address a killed process left behind, which this one must replace.
  private readonly stale: string | null = null;
  private stepper: Stepper | null = null;

  /** With `replacing`, a launch-url left by a killed process is expected and must give way to this process's own. */
  constructor(
    program: string,
    readonly folders: Folders,
    replacing = false,
  ) {
    this.launchFile = instanceFiles(folders).launchUrl;
    if (replacing) {
      this.stale = readFileSync(this.launchFile, 'utf8');
    } else if (existsSync(this.launchFile)) {
      // Another process's address would lead the page elsewhere.
      throw new RunFailure(`a launch-url is already there: ${this.launchFile}`);
    }
    const env: Record<string, string> = {
      PATH: `${folders.binDir}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      HOME: folders.home,
      TMPDIR: folders.tempDir,
      XDG_RUNTIME_DIR: folders.runtimeDir,
      LANG: 'C.UTF-8',
    };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      const value = process.env[name];
      if (value) env[name] = value;
    }
    this.child = spawn(program, ['--backend=http'], { cwd: folders.home, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout?.on('data', (chunk: Buffer) => (this.output += chunk.toString()));
    this.child.stderr?.on('data', (chunk: Buffer) => (this.output += chunk.toString()));
    this.ended = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  get running(): boolean {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  /** The launch address this process wrote: a loopback address with a token, in a 0600 file. */
  async address(ms: number): Promise<URL> {
    const written = () => {
      try {
        return readFileSync(this.launchFile, 'utf8') !== this.stale;
      } catch {
        return false;
      }
    };
    await until(ms, 'the program to write launch-url', () => !this.running || written());
    if (!this.running) throw new RunFailure(`the program ended before it wrote launch-url:\n${this.output.slice(-2000)}`);
    const mode = statSync(this.launchFile).mode & 0o777;
    if (mode !== 0o600) throw new RunFailure(`launch-url has mode ${mode.toString(8)}, not 600`);
    const text = readFileSync(this.launchFile, 'utf8').trim();
    const token = /#token=([0-9a-f]+)$/.exec(text)?.[1];
    if (!token) throw new RunFailure('launch-url holds no token');
    secrets.push(token);
    const url = new URL(text);
    if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || !url.port) {
      throw new RunFailure('launch-url holds no loopback address');
    }
    return url;
  }

  /** SIGTERM; fails unless the program ends with status 0, removes launch-url and reported nothing from a sanitizer. */
  async stop(ms: number): Promise<void> {
    if (this.child.pid !== undefined && this.running) process.kill(this.child.pid, 'SIGTERM');
    const end = await within(ms, 'the program to end after SIGTERM', this.ended);
    if (end.code !== 0) throw new RunFailure(`the program ended with ${end.signal ?? `status ${end.code}`}, not status 0`);
    if (existsSync(this.launchFile)) throw new RunFailure('the program left launch-url behind');
    this.checkOutput();
  }

  /** Fails when a sanitizer has reported something so far. */
  checkOutput() {
    if (sanitizerReport.test(this.output)) throw new RunFailure('the program reported a sanitizer error');
  }

  kill() {
    this.signal('SIGKILL');
  }

  // A process already gone has nothing to signal.
  private signal(signal: NodeJS.Signals) {
    if (this.child.pid === undefined || !this.running) return;
    try {
      process.kill(this.child.pid, signal);
    } catch (error) {
      if ((error as NodeJS.ErrnoException).code !== 'ESRCH') throw error;
    }
  }

  /** Stops every thread of the program (SIGSTOP) until thaw(); resolves once they all have stopped. */
  async freeze(): Promise<void> {
    if (!this.running) return;
    this.stepper ??= new Stepper(this.child);
    await this.stepper.step(0);
  }

  thaw() {
    this.signal('SIGCONT');
  }

  /**
   * With the program frozen: lets it run in slices of about `us` µs until
   * `done` holds between two of them, and leaves it frozen. Between slices
   * the driver reads the page's frames and the disk at leisure: slowed down
   * so, the program cannot outrun it. Fails when the program ends, when
   * `missed` gives a reason first, or after `ms`.
   */
  async stepUntil(done: () => boolean, missed: () => string | null, ms: number, us = 50): Promise<void> {
    const deadline = Date.now() + ms;
    this.stepper ??= new Stepper(this.child);
    for (;;) {
      if (done()) return;
      if (!this.running) throw new RunFailure(`the program ended before the point:\n${this.output.slice(-2000)}`);
      const why = missed();
      if (why) throw new RunFailure(`the point was missed: ${why}`);
      if (Date.now() > deadline) throw new RunFailure(`waited ${ms / 1000} s for the point`);
      await this.stepper.step(us);
      // The page's frames and the other events of the driver come first.
      await new Promise((r) => setImmediate(r));
    }
  }

  /** Kills the program, frozen, as soon as `reached` holds between two of its slices (see stepUntil). */
  async killWhen(reached: () => boolean, missed: () => string | null, ms: number, us = 50): Promise<void> {
    await this.freeze();
    try {
      await this.stepUntil(reached, missed, ms, us);
      this.kill();
    } finally {
      // Never left frozen by a failure.
      this.thaw();
    }
  }

  /** SIGKILL, unless already sent; fails unless the program died of it. */
  async killed(ms: number): Promise<void> {
    this.checkOutput();
    this.kill();
    const end = await within(ms, 'the program to die of SIGKILL', this.ended);
    if (end.signal !== 'SIGKILL') {
      throw new RunFailure(`the program ended with ${end.signal ?? `status ${end.code}`}, not SIGKILL:\n${this.output.slice(-2000)}`);
    }
  }
}

/** The page's side of one WebSocket message. */
export interface Frame {
  at: number;
  dir: 'sent' | 'received';
  data: Record<string, unknown>;
}

export interface Answer<T = unknown> {
  ok: boolean;
  value: T;
  error: string | undefined;
}

/** The messages between the page and the program, read off the page's WebSocket frames. */
export class Frames {
  readonly all: Frame[] = [];
  private readonly cmdById = new Map<number, string>();
  private readonly listeners: ((frame: Frame) => void)[] = [];

  /** Calls `listener` with every frame received from now on, as it arrives. */
  onReceived(listener: (frame: Frame) => void) {
    this.listeners.push(listener);
  }

  watch(ws: PageSocket) {
    ws.on('framesent', ({ payload }) => this.add('sent', payload));
    ws.on('framereceived', ({ payload }) => this.add('received', payload));
  }

  private add(dir: Frame['dir'], payload: string | Buffer) {
    let data: unknown;
    try {
      data = JSON.parse(payload.toString());
    } catch {
      return;
    }
    if (data === null || typeof data !== 'object') return;
    const record = data as Record<string, unknown>;
    if (dir === 'sent' && typeof record.id === 'number' && typeof record.cmd === 'string') this.cmdById.set(record.id, record.cmd);
    const frame: Frame = { at: Date.now(), dir, data: record };
    this.all.push(frame);
    if (dir === 'received') for (const listener of this.listeners) listener(frame);
  }

  /** The `request` argument of each call of `cmd`, in the order sent. */
  requests<T = unknown>(cmd: string): T[] {
    return this.all
      .filter((f) => f.dir === 'sent' && f.data.cmd === cmd)
      .map((f) => (f.data.args as { request?: T } | undefined)?.request as T);
  }

  /** The answers to `cmd`, in the order received. */
  answers<T = unknown>(cmd: string): Answer<T>[] {
    return this.all
      .filter((f) => f.dir === 'received' && typeof f.data.id === 'number' && this.cmdById.get(f.data.id) === cmd)
      .map((f) => ({ ok: f.data.ok === true, value: f.data.value as T, error: f.data.error as string | undefined }));
  }

  /** Waits for the `n`th answer to `cmd` and gives its value; fails when that answer is an error. */
  async answer<T = unknown>(cmd: string, n: number, ms: number): Promise<T> {
    await until(ms, `answer ${n} to ${cmd}`, () => this.answers(cmd).length >= n);
    const answer = this.answers<T>(cmd)[n - 1]!;
    if (!answer.ok) throw new RunFailure(`${cmd} failed: ${answer.error}`);
    return answer.value;
  }

  /** Waits for the `n`th answer to `cmd` and gives its error text; fails when that answer is a value. */
  async failure(cmd: string, n: number, ms: number): Promise<string> {
    await until(ms, `answer ${n} to ${cmd}`, () => this.answers(cmd).length >= n);
    const answer = this.answers(cmd)[n - 1]!;
    if (answer.ok) throw new RunFailure(`${cmd} answered ${JSON.stringify(answer.value)}, not an error`);
    return answer.error ?? '';
  }

  /** The payloads of event `name`, in the order received. */
  events<T = unknown>(name: string): T[] {
    return this.all.filter((f) => f.dir === 'received' && f.data.event === name).map((f) => f.data.payload as T);
  }
}

export interface PageOptions {
  viewport?: { width: number; height: number };
  /** Device pixels per CSS pixel; below 1 the page costs less to draw and is laid out the same. */
  scale?: number;
  /** Runs in the page before its own scripts. */
  initScript?: string;
}

/** A page of the program in a fresh English context, with its frames, policy violations and errors recorded from the first load on. */
export class OpenedPage {
  /** The messages of the program the page was last sent to. */
  frames = new Frames();
  private errors: string[] = [];

  private constructor(
    readonly context: BrowserContext,
    readonly page: Page,
    private readonly violations: () => Promise<string[]>,
  ) {
    page.on('websocket', (ws) => this.frames.watch(ws));
    page.on('pageerror', (error) => this.errors.push(`page error: ${error.message}`));
  }

  static async open(browser: Browser, url: URL, timeoutMs: number, options: PageOptions = {}): Promise<OpenedPage> {
    const context = await browser.newContext({
      locale: 'en-US',
      timezoneId: 'UTC',
      viewport: options.viewport ?? { width: 1280, height: 800 },
      deviceScaleFactor: options.scale ?? 1,
    });
    context.setDefaultTimeout(timeoutMs);
    const page = await context.newPage();
    const o = new OpenedPage(context, page, await watchPolicyViolations(page));
    if (options.initScript) await page.addInitScript({ content: options.initScript });
    await page.goto(url.href);
    return o;
  }

  /**
   * Loads `url`, the address of another start of the program, in the same
   * page: new frames, and the errors of the page a killed program left
   * behind forgotten.
   */
  async load(url: URL) {
    this.frames = new Frames();
    await this.page.goto(url.href);
    this.errors = [];
  }

  /** Policy violations and uncaught errors the page reported. */
  async faults(): Promise<string[]> {
    const seen = this.page.isClosed() ? [] : (await this.violations()).map((v) => `policy violation: ${v}`);
    return [...seen, ...this.errors];
  }
}

/** The bridge as a page reaches it (the token, the page's Origin), for calls without a page. */
export class BridgeClient {
  private nextId = 1;
  private readonly owed = new Map<number, { resolve(a: Answer): void }>();

  private constructor(private readonly socket: WebSocket) {
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString()) as { id?: number; ok?: boolean; value?: unknown; error?: string };
      const waiting = message.id === undefined ? undefined : this.owed.get(message.id);
      if (!waiting) return;
      this.owed.delete(message.id!);
      waiting.resolve({ ok: message.ok === true, value: message.value, error: message.error });
    });
    socket.on('close', () => {
      for (const waiting of this.owed.values()) waiting.resolve({ ok: false, value: null, error: 'the bridge closed' });
      this.owed.clear();
    });
  }

  static open(url: URL, ms: number): Promise<BridgeClient> {
    const token = new URLSearchParams(url.hash.slice(1)).get('token') ?? '';
    // Frames as large as a whole report may come back.
    const socket = new WebSocket(`ws://${url.host}/bridge?token=${token}`, { origin: `http://${url.host}`, maxPayload: 1 << 30 });
    return within(
      ms,
      'the bridge to open',
      new Promise((resolve, reject) => {
        socket.once('open', () => resolve(new BridgeClient(socket)));
        socket.once('error', (error) => reject(new RunFailure(`the bridge did not open: ${error.message}`)));
      }),
    );
  }

  /** Calls `cmd` with `request` (none: no arguments) and gives its value; fails on an error answer. */
  async call<T>(cmd: string, request: object | undefined, ms: number): Promise<T> {
    const id = this.nextId++;
    const answer = new Promise<Answer>((resolve) => this.owed.set(id, { resolve }));
    this.socket.send(JSON.stringify({ id, cmd, args: request === undefined ? {} : { request } }));
    const got = await within(ms, `the answer to ${cmd}`, answer);
    if (!got.ok) throw new RunFailure(`${cmd} failed: ${got.error}`);
    return got.value as T;
  }

  close() {
    this.socket.close();
  }
}

/** How an upgrade to the bridge went: "open", or the refusal's HTTP status. */
function upgrade(url: string, headers: Record<string, string>): Promise<string> {
  return new Promise((resolve) => {
    const { Origin: origin, ...rest } = headers;
    const socket = new WebSocket(url, { headers: rest, ...(origin ? { origin } : {}), handshakeTimeout: 10_000 });
    socket.on('open', () => {
      socket.close();
      resolve('open');
    });
    socket.on('unexpected-response', (_request, response) => {
      resolve(`refused ${response.statusCode}`);
      socket.terminate();
    });
    socket.on('error', (error) => resolve(`error ${error.message}`));
  });
}

/**
 * The bridge opens to the page's own origin with the token, and to nothing
 * else: without the token, with another one, from another Origin or for
 * another Host. Gives the cases that went otherwise.
 */
export async function bridgeRefusals(url: URL): Promise<string[]> {
  const token = new URLSearchParams(url.hash.slice(1)).get('token') ?? '';
  const own = `http://${url.host}`;
  const bridge = `ws://${url.host}/bridge`;
  const cases: [string, string, Record<string, string>, string][] = [
    ['the token, its own origin', `${bridge}?token=${token}`, { Origin: own }, 'open'],
    ['no token', bridge, { Origin: own }, 'refused 403'],
    ['another token', `${bridge}?token=${'0'.repeat(token.length)}`, { Origin: own }, 'refused 403'],
    ['another Origin', `${bridge}?token=${token}`, { Origin: 'http://example.invalid' }, 'refused 403'],
    ['no Origin', `${bridge}?token=${token}`, {}, 'refused 403'],
    ['another Host', `${bridge}?token=${token}`, { Origin: own, Host: `example.invalid:${url.port}` }, 'refused 403'],
  ];
  const wrong: string[] = [];
  for (const [name, target, headers, want] of cases) {
    const got = await upgrade(target, headers);
    if (got !== want) wrong.push(`${name}: ${got}, not ${want}`);
  }
  return wrong;
}

/** The served entry document's Content-Security-Policy `<meta>`, when it is the first element of `<head>`; null otherwise. */
export async function leadingPolicy(url: URL): Promise<string | null> {
  const response = await fetch(new URL('/', url));
  const html = await response.text();
  const head = /<head(?:\s[^>]*)?>\s*(<[^>]+>)/i.exec(html)?.[1] ?? '';
  if (!/^<meta\s/i.test(head) || !/http-equiv\s*=\s*"Content-Security-Policy"/i.test(head)) return null;
  return /content\s*=\s*"([^"]*)"/i.exec(head)?.[1] ?? null;
}
