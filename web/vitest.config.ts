import { defineConfig } from 'vitest/config';

// Unit tests: plain TypeScript modules, no DOM and no server.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
