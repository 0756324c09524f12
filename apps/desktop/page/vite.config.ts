import { defineConfig } from "vitest/config";

// Preact's JSX through esbuild's automatic runtime; no framework plugin is needed.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  server: { port: 1420, strictPort: true, host: "localhost" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: false,
    // Fonts and the icon stay files of their own: the native side serves each asset by path.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? "";
          if (name.startsWith("geist-mono-")) return "assets/GeistMono-Variable-[hash][extname]";
          if (name.startsWith("geist-")) return "assets/Geist-Variable-[hash][extname]";
          return "assets/[name]-[hash][extname]";
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    pool: "forks",
    // A busy machine may run a test many times slower than a quiet one: each test and hook has as
    // long as a CTest test of ours, and waits inside a test are for what it needs (see tests/stub.ts).
    testTimeout: 300_000,
    hookTimeout: 300_000,
    teardownTimeout: 300_000,
  },
});
