import { defineConfig } from "vite";

// The fonts come from npm packages; they are served under fixed names in
// /assets/fonts so that the stylesheet and the embedded table agree on them.
const FONT_FILES: Record<string, string> = {
  "plus-jakarta-sans-latin-400-normal.woff2": "plus-jakarta-sans-regular.woff2",
  "plus-jakarta-sans-latin-500-normal.woff2": "plus-jakarta-sans-medium.woff2",
  "redaction-latin-400-normal.woff2": "redaction-regular.woff2",
  "climate-crisis-latin-year-normal.woff2": "climate-crisis.woff2",
};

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
    rolldownOptions: {
      output: {
        assetFileNames: (asset) => {
          const font = asset.names.map((name) => FONT_FILES[name]).find((name) => name !== undefined);
          return font !== undefined ? `assets/fonts/${font}` : "assets/[name]-[hash][extname]";
        },
      },
    },
  },
});
