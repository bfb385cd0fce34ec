import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The build is embedded into the desktop program and served as its web root:
// index.html and an assets folder with one script and one stylesheet.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
