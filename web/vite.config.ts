import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { precompress } from './scripts/precompress';
import { sampleTeam } from './scripts/sample-team';

// The server serves web/dist as it is, from the root path, with the compressed copies of its text
// files made here when the browser accepts them. During development `vite` serves the
// sources and forwards the REST and WebSocket routes to a server running on CORVANE_URL.
const backend = process.env.CORVANE_URL ?? 'http://127.0.0.1:8080';

export default defineConfig({
  plugins: [svelte(), sampleTeam(), precompress()],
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
