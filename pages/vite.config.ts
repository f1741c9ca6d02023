import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  build: {
    // The window's engine is Chromium 102 (Qt 6.4 WebEngine). Newer targets let
    // the CSS minifier write range media queries that Chromium 102 ignores.
    target: 'chrome102'
  },
  test: {
    include: ['src/**/*.{test,spec}.{js,ts}'],
    environment: 'node'
  }
});
