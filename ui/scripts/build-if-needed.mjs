// Builds dist/ when it is missing or older than any of its sources, so that the page tests always run
// against pages built from the current sources.
import { spawnSync } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = dirname(dirname(fileURLToPath(import.meta.url)));
const outputs = ["dist/index.html", "dist/assets/index.js", "dist/assets/index.css"];
const inputs = ["index.html", "vite.config.ts", "package-lock.json", "src"];

function newest(path) {
    const stat = statSync(path);
    if (!stat.isDirectory()) return stat.mtimeMs;
    return Math.max(stat.mtimeMs, ...readdirSync(path).map((name) => newest(join(path, name))));
}

function oldestOutput() {
    try {
        return Math.min(...outputs.map((path) => statSync(join(ui, path)).mtimeMs));
    } catch {
        return -Infinity;
    }
}

if (Math.max(...inputs.map((path) => newest(join(ui, path)))) > oldestOutput()) {
    const vite = join(ui, "node_modules", "vite", "bin", "vite.js");
    const result = spawnSync(process.execPath, [vite, "build", "--logLevel", "warn"], { cwd: ui, stdio: "inherit" });
    process.exit(result.status ?? 1);
}
