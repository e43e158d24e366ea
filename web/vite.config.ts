/// <reference types="vitest/config" />
import { fileURLToPath, URL } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    // The server serves whatever lands in dist/assets; no source maps are shipped inside the
    // executable.
    sourcemap: false,
    chunkSizeWarningLimit: 900,
    // The server stores every file of dist/ inside its executable; the photographer's screens are
    // a script of their own (loaded on demand), so that a guest's first visit stays small.
  },
  server: {
    // The dev server forwards the API to a locally running server (default port of the
    // command-line program); override with ZV_API=http://host:port.
    proxy: {
      "/api": { target: process.env.ZV_API ?? "http://127.0.0.1:8080", changeOrigin: false },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
