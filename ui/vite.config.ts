import { defineConfig } from 'vite';

// Preact's JSX through esbuild alone: no framework plugin, no Babel.
// KORVA_UI_OUT lets the CMake build put the files into its own tree.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  base: './',
  build: {
    outDir: process.env.KORVA_UI_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
  },
});
