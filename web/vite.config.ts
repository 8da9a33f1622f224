import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { sampleTeam } from './scripts/sample-team';

// The server serves web/dist as it is, from the root path. During development `vite` serves the
// sources and forwards the REST and WebSocket routes to a server running on CORVANE_URL.
const backend = process.env.CORVANE_URL ?? 'http://127.0.0.1:8080';

export default defineConfig({
  plugins: [svelte(), sampleTeam()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    sourcemap: false,
  },
  server: {
    host: '127.0.0.1',
    proxy: {
      '/api': backend,
      '/ws': { target: backend.replace(/^http/, 'ws'), ws: true },
    },
  },
});
