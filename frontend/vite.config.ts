import { defineConfig } from "vite";

// The page is served from the program's own origin under a content security
// policy that allows scripts, images and fonts from that origin only, so the
// build must not turn anything into inline scripts or data: URLs.
export default defineConfig({
  base: "/",
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    emptyOutDir: true,
    reportCompressedSize: false,
  },
});
