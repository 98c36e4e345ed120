import { defineConfig } from 'vitest/config';

// The browser suite: the built page (VANTOR_WEB_DIST_DIR) in Debian's Chromium.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
