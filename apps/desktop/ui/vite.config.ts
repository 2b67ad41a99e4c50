import { defineConfig } from 'vitest/config';

// One module script, one style sheet and the page: nothing inlined, nothing split, so the
// window's security policy (scripts from the page's own origin only) holds for every file.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: process.env.TESSARINE_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: true,
    modulePreload: false,
    target: 'es2022',
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
      // The query library marks its modules for server rendering, which a single bundle ignores.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    // The longest screen walks take a few seconds alone; on a loaded two-core machine they pass
    // Vitest's 5 s default without anything being wrong.
    testTimeout: 30_000,
  },
});
