import { createHash } from 'node:crypto';
import type { Plugin } from 'vite';

// Sources other than the page itself are never needed; the boot script is the
// only inline script and is admitted by its hash alone.
export function policyFor(inlineScriptHashes: string[]): string {
  const scripts = ["'self'", ...inlineScriptHashes.map((h) => `'sha256-${h}'`)].join(' ');
  return [
    "default-src 'self'",
    `script-src ${scripts}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "frame-src 'none'",
    "form-action 'none'",
  ].join('; ');
}

export function inlineScripts(html: string): string[] {
  const found: string[] = [];
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)) {
    if (!/\ssrc=/.test(m[1] ?? '')) found.push(m[2] ?? '');
  }
  return found;
}

export function sha256Base64(text: string): string {
  return createHash('sha256').update(text, 'utf8').digest('base64');
}

// Built pages carry the policy as the first element of <head>; the
// development server serves none, so its injected client scripts still run.
export function pagePolicy(): Plugin {
  return {
    name: 'vantor-page-policy',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const hashes = inlineScripts(html).map(sha256Base64);
        const meta = `<meta http-equiv="Content-Security-Policy" content="${policyFor(hashes)}" />`;
        if (!/<head>/.test(html)) throw new Error('index.html has no <head>');
        return html.replace(/<head>/, `<head>\n    ${meta}`);
      },
    },
  };
}
