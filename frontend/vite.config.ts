import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build lands in dist/, which the server embeds into its executable.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: process.env.MAVLET_UI_OUT || "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
  },
});
