import { paraglideVitePlugin } from '@inlang/paraglide-js';
import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';
import { loadCheckedSettings } from './build-settings.js';

export default defineConfig(({ mode }) => {
  // Unit tests read the local settings; every build checks its own mode's.
  loadCheckedSettings(mode === 'test' ? 'standins' : mode, process.cwd());
  return {
    plugins: [
      tailwindcss(),
      sveltekit(),
      paraglideVitePlugin({
        project: './project.inlang',
        outdir: './src/lib/paraglide',
        // "es" paths carry no prefix, "en" paths start with "/en". The
        // language cookie is written by the root layout, never read.
        strategy: ['url', 'baseLocale']
      })
    ],
    define: {
      // The user-pool and cloud SDK libraries read `global`.
      global: 'globalThis'
    },
    build: {
      // The window's engine is Chromium 102 (Qt 6.4 WebEngine). Newer targets let
      // the CSS minifier write range media queries that Chromium 102 ignores.
      target: 'chrome102'
    },
    test: {
      mode: 'standins',
      include: ['src/**/*.{test,spec}.{js,ts}'],
      environment: 'node'
    }
  };
});
