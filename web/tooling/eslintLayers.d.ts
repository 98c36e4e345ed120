import type { ESLint } from 'eslint';

export function areaOf(file: string): string | null;
export function refusal(from: string | null, to: string | null): string | null;
export function commandNames(apiSource?: string): Set<string>;
export const vantorPlugin: ESLint.Plugin;
