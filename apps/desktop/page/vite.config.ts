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
  },
});
