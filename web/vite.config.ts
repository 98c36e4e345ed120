import { resolve } from 'node:path';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { pagePolicy } from './tooling/pagePolicy';

// Only the entry script and the stylesheet may be called "index": shared
// chunks whose first module happens to be an index file are renamed. A shared
// chunk named after an icon module ("folder-cog") keeps to one word.
function chunkName(name: string): string {
  return name === 'index' ? 'shared' : name.replace(/[^A-Za-z0-9_]/g, '_');
}

export default defineConfig({
  plugins: [react(), tailwindcss(), pagePolicy()],
  base: '/',
  build: {
    outDir: process.env.VANTOR_WEB_DIST_DIR ?? resolve(__dirname, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: (chunk) => `assets/${chunkName(chunk.name)}-[hash:8].js`,
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? 'asset';
          return name.endsWith('.css') ? 'assets/index-[hash:8][extname]' : 'assets/[name]-[hash:8][extname]';
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}', 'tests/unit/**/*.test.{ts,tsx}'],
    environment: 'node',
    restoreMocks: true,
    // The component tests render real views in jsdom; on a busy 2-core
    // machine beside the browser suites that can take seconds.
    testTimeout: 15_000,
  },
});
