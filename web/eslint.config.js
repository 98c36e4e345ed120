// The page's lint: ESLint's and typescript-eslint's recommended rules, the
// rules of hooks, and the page's own import and command-name rules
// (tooling/eslintLayers.js). Formatting is Prettier's (.prettierrc.json).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { vantorPlugin } from './tooling/eslintLayers.js';

export default tseslint.config(
  { ignores: ['node_modules/', 'dist/', 'public/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { 'react-hooks': reactHooks, vantor: vantorPlugin },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'vantor/layers': 'error',
    },
  },
  {
    // Vitest's set-up helpers named use… are no React hooks.
    files: ['**/*.test.{ts,tsx}', 'tests/**'],
    rules: { 'react-hooks/rules-of-hooks': 'off' },
  },
  {
    // Tests and their kits script the backend, so they name its commands.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}', 'src/stores/storeTestKit.ts', 'src/testing/**'],
    rules: { 'vantor/commands': 'error' },
  },
);
