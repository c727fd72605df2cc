// Copies the API viewer's files into dist/swagger/ for the /api/docs page.
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const source = dirname(require.resolve("swagger-ui-dist/package.json"));
const outDir = process.env.MAVLET_UI_OUT ?? join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const target = join(outDir, "swagger");
mkdirSync(target, { recursive: true });
for (const file of ["swagger-ui.css", "swagger-ui-bundle.js", "LICENSE"]) {
  copyFileSync(join(source, file), join(target, file));
}
