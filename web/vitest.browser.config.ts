import { defineConfig } from 'vitest/config';

// Browser tests: headless Chromium driven through playwright-core against the real server and the
// scripted model service. They run one file at a time: each file starts its own server.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    pool: 'forks',
  },
});
