// Starts Debian's Chromium for page tests and opens the desktop page from disk, as the window does.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, "../../..");
export const WEBAPP = path.join(REPO, "webapp", "index.html");

export function chromiumPath() {
  const candidates = [process.env.CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"];
  const found = candidates.find((p) => p && fs.existsSync(p));
  if (!found) throw new Error("Chromium not found (set CHROMIUM)");
  return found;
}

export async function launch() {
  const args = ["--allow-file-access-from-files", "--disable-gpu", "--no-first-run", "--hide-scrollbars=false"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: chromiumPath(), headless: true, args });
}

// Where screenshots go: the test output folder CTest names, else a temporary one.
export function outputDir(sub) {
  const dir = path.join(process.env.VANTELO_E2E_OUT || path.join(os.tmpdir(), "vantelo-e2e"), sub);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export const SIZES = [
  { name: "1240x840", width: 1240, height: 840 },
  { name: "1040x720", width: 1040, height: 720 },
];

export function pageUrl() {
  return pathToFileURL(WEBAPP).href;
}

// Polls `predicate` until it holds or `timeout` ms pass.
export async function waitFor(predicate, timeout = 5000, what = "condition") {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
