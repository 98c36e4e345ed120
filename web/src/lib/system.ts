import { api } from './api';

/** Shows a folder (or a file's folder) in the file manager; rejects with the command's error text. */
export function openPath(path: string): Promise<null> {
  return api.openPath(path);
}

/** Writes to the clipboard when the webview offers one; a refusal is not reported. */
export async function copyText(text: string): Promise<void> {
  const clipboard = globalThis.navigator?.clipboard;
  if (!clipboard) return;
  try {
    await clipboard.writeText(text);
  } catch {
    // Nothing to tell the user.
  }
}
