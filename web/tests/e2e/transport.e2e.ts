import { randomBytes } from 'node:crypto';
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocketServer, type WebSocket } from 'ws';
import { defaultSettings } from './support/fakeBackend';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();
const peer = new WebSocketServer({ noServer: true });
let onUpgrade: (req: IncomingMessage, socket: Duplex, head: Buffer) => void = (_req, socket) => socket.destroy();

// The test peer stands in for the loopback backend on the page's own port.
beforeAll(() => {
  suite.server.server.on('upgrade', (req, socket, head) => onUpgrade(req, socket, head));
});

afterAll(() => {
  peer.close();
});

interface Message {
  id: number;
  cmd: string;
  args?: Record<string, unknown>;
}

describe('loopback socket', () => {
  it('carries the token on the upgrade, sends early calls in order and fails every call once the connection is lost', async () => {
    const token = randomBytes(16).toString('hex');
    const received: Message[] = [];
    let upgradedWith = '';
    let openSocket: (() => void) | null = null;
    let connection: WebSocket | null = null;
    let dropNextRead = false;
    const upgraded = new Promise<void>((resolve) => {
      onUpgrade = (req, socket, head) => {
        upgradedWith = req.url ?? '';
        // Held open until the page has queued its first calls.
        openSocket = () =>
          peer.handleUpgrade(req, socket, head, (ws) => {
            connection = ws;
            ws.on('message', (data) => {
              const m = JSON.parse(String(data)) as Message;
              received.push(m);
              if (m.cmd === 'config_read' && dropNextRead) {
                ws.close();
                return;
              }
              const value =
                m.cmd === 'config_read'
                  ? { ...defaultSettings, theme_mode: 'dark', locale_mode: 'en-US', project_roots: ['~/code'] }
                  : m.cmd === 'plugin:event|listen'
                    ? 1
                    : null;
              ws.send(JSON.stringify({ id: m.id, ok: true, value }));
            });
          });
        resolve();
      };
    });

    const { page } = await suite.open({ fake: false });
    const logged: string[] = [];
    page.on('console', (message) => logged.push(message.text()));
    const pageErrors: string[] = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(`${suite.server.origin}/#token=${token}`);
    await upgraded;
    expect(upgradedWith).toBe(`/bridge?token=${token}`);
    await page.waitForSelector('[data-testid="workspace"]');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    openSocket!();

    // The answers arrived: the saved theme and language are applied.
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.getByRole('button', { name: 'Restore Center' }).waitFor();
    const reads = () => received.filter((m) => m.cmd === 'config_read');
    // One read at start, with no argument object.
    expect(reads().map((m) => m.args)).toEqual([undefined]);
    // Calls queued before the socket opened go out in the order they were made.
    expect(received.map((m) => m.id)).toEqual(received.map((_m, i) => i + 1));
    expect(connection).not.toBeNull();

    // A read in flight when the socket closes fails; so does every later call, unsent.
    dropNextRead = true;
    const readsBefore = reads().length;
    await page.keyboard.press('Control+Comma');
    await page.keyboard.press('Escape');
    await expect.poll(() => reads().length).toBe(readsBefore + 1);
    await page.getByRole('button', { name: 'Restore Center' }).waitFor();
    const afterLoss = received.length;
    await page.keyboard.press('Control+Comma');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Restore Center' }).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(received.length).toBe(afterLoss);
    expect(pageErrors).toEqual([]);
    expect(logged.filter((text) => text.includes(token))).toEqual([]);
  });
});
