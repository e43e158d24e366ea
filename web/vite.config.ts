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
    rolldownOptions: {
      // One script for the whole application: the server stores the build inside its executable
      // as a handful of files, and a single request brings every screen.
      output: { codeSplitting: false },
    },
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
