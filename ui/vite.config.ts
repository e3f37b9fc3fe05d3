import { defineConfig, type Plugin } from "vite";

// The agent embeds dist/ in its binary and serves it from its own URI scheme under a content security policy
// that allows only the page's own origin: one page, one script, one style sheet, stable names, relative URLs.
// The script is a classic deferred one, so that no CORS rule of the custom scheme stands in its way.
function classicScript(): Plugin {
    return {
        name: "larkspire-classic-script",
        enforce: "post",
        transformIndexHtml: {
            order: "post",
            handler(html) {
                return html
                    .replace(/<script type="module" crossorigin src=/g, "<script defer src=")
                    .replace(/<script type="module" src=/g, "<script defer src=")
                    .replace(/<link rel="stylesheet" crossorigin href=/g, '<link rel="stylesheet" href=');
            },
        },
    };
}

export default defineConfig({
    base: "./",
    plugins: [classicScript()],
    build: {
        outDir: "dist",
        emptyOutDir: true,
        target: "es2022",
        modulePreload: false,
        cssCodeSplit: false,
        assetsInlineLimit: 0,
        sourcemap: false,
        reportCompressedSize: false,
        rolldownOptions: {
            output: {
                format: "iife",
                entryFileNames: "assets/index.js",
                assetFileNames: "assets/index[extname]",
            },
        },
    },
});
