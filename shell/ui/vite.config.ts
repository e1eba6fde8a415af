// Build of the web UI: one page, one script bundle and one style sheet (plus fonts and images).
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The product version of the whole build: the first line of VERSION at the repository root, the file
// CMake reads for the backend and the desktop program.
const PRODUCT_VERSION = readFileSync(new URL('../../VERSION', import.meta.url), 'utf8').split('\n')[0].trim();

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __TESSARYN_VERSION__: JSON.stringify(PRODUCT_VERSION) },
  server: { port: 3000, strictPort: true },
  build: {
    outDir: process.env.TESSARYN_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    rollupOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    environmentOptions: { happyDOM: { url: 'http://127.0.0.1:5173/' } },
    include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
    // No unit test checks a time: the limit only ends a test that hangs. Rendering every screen takes
    // seconds when the machine is busy with the browser suites beside it.
    testTimeout: 60_000,
  },
});
