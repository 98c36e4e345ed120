import { defineConfig } from 'vitest/config';

// The browser suite: the built page (VANTOR_WEB_DIST_DIR) in Debian's Chromium.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A poll ends as soon as its value holds; the default second is too short
    // for a page that mounts long lists over frames on a loaded machine.
    expect: { poll: { timeout: 10_000 } },
  },
});
