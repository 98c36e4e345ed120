import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

export interface StaticServer {
  server: Server;
  origin: string;
  /** Holds back every file whose path contains the text until the returned function runs. */
  holdBack(fragment: string): () => void;
  close(): Promise<void>;
}

/** Serves the built page on 127.0.0.1 at a random port; "/" is the entry document. */
export async function serveDist(dist: string): Promise<StaticServer> {
  const held = new Map<string, Promise<void>>();
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const file = normalize(path === '/' ? '/index.html' : path);
    if (file.includes('..')) {
      res.writeHead(404).end();
      return;
    }
    for (const [fragment, gate] of held) if (file.includes(fragment)) await gate;
    try {
      const body = await readFile(join(dist, file));
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    server,
    origin: `http://127.0.0.1:${port}`,
    holdBack(fragment) {
      let release = () => undefined as void;
      held.set(fragment, new Promise<void>((r) => (release = r)));
      return () => {
        held.delete(fragment);
        release();
      };
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
