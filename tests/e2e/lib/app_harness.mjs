// Runs the real desktop application under Xvfb and drives its page over the DevTools protocol, and
// runs the command line (`vantelo receive`, `vantelo send`) as the other side of a transfer.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { REPO, waitFor } from "./chromium.mjs";

export function vanteloPath() {
  const candidates = [process.env.VANTELO_BIN, path.join(REPO, "build/gui/shell/vantelo"), path.join(REPO, "build/test/shell/vantelo")];
  const found = candidates.find((p) => p && fs.existsSync(p));
  if (!found) throw new Error("vantelo not found (set VANTELO_BIN)");
  return found;
}

// Temporary folders, removed when the test process ends.
const made = [];
process.on("exit", () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vantelo-${prefix}-`));
  made.push(dir);
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

// True when nothing listens on 127.0.0.1:`port` (a fixed port of the application).
export function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

// An X server of our own; its display number comes back through -displayfd.
export async function startXvfb() {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  let out = "";
  proc.stdio[3].on("data", (d) => { out += d; });
  await waitFor(() => /\d+\n/.test(out) || proc.exitCode !== null, 15000, "Xvfb");
  if (proc.exitCode !== null) throw new Error("Xvfb did not start");
  return { display: `:${out.trim()}`, stop: () => stopProcess(proc) };
}

export async function stopProcess(proc, signal = "SIGTERM") {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((r) => proc.once("exit", r));
  proc.kill(signal);
  const timer = setTimeout(() => proc.kill("SIGKILL"), 10000);
  await exited;
  clearTimeout(timer);
}

// A child process whose output is kept; `waitOutput` waits for a pattern in it.
// With `uid`, the process runs as that user (through setpriv; the caller must be root).
export function run(args, { env = {}, stdin = "ignore", uid } = {}) {
  const [cmd, argv] = uid === undefined
    ? [vanteloPath(), args]
    : ["setpriv", [`--reuid=${uid}`, `--regid=${uid}`, "--clear-groups", vanteloPath(), ...args]];
  // Nearby-receiver datagrams of every process a test starts stay on the loopback interface.
  const nearby = { VANTELO_NEARBY_IFACE: process.env.VANTELO_NEARBY_IFACE || "127.0.0.1" };
  const proc = spawn(cmd, argv, { env: { ...process.env, ...nearby, ...env }, stdio: [stdin, "pipe", "pipe"] });
  const result = { proc, stdout: "", stderr: "", code: null };
  proc.stdout.on("data", (d) => { result.stdout += d; });
  proc.stderr.on("data", (d) => { result.stderr += d; });
  // A process killed by a signal ends with its signal's name as its code.
  result.exited = new Promise((resolve) => proc.on("exit", (code, signal) => { result.code = code ?? signal; resolve(result.code); }));
  result.waitOutput = (pattern, timeout = 15000) =>
    waitFor(() => pattern.test(result.stdout) || result.code !== null, timeout, `output ${pattern}`).then(() => {
      if (!pattern.test(result.stdout)) throw new Error(`exited (${result.code}) without ${pattern}: ${result.stdout}${result.stderr}`);
    });
  return result;
}

// Starts the desktop window and connects to its page.
export async function startApp({ display, env = {}, uid } = {}) {
  const home = tempDir("app-home");
  if (uid !== undefined) fs.chownSync(home, uid, uid);
  const port = await freePort();
  const app = run([], {
    uid,
    env: { DISPLAY: display, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_RUNTIME_DIR: home,
           QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env },
  });
  const browserURL = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (app.code !== null) throw new Error(`vantelo exited with ${app.code}: ${app.stderr}`);
    try {
      const res = await fetch(`${browserURL}/json/version`);
      return res.ok;
    } catch {
      return false;
    }
  }, 30000, "the DevTools endpoint");
  const browser = await puppeteer.connect({ browserURL, defaultViewport: null });
  const page = await waitFor(async () => (await browser.pages()).find((p) => p.url().endsWith("/webapp/index.html")), 20000, "the page");
  await page.waitForSelector("html[data-ready='true']", { timeout: 20000 });
  // What the page reports as failing from here on.
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  return {
    app, browser, page, home, errors,
    async stop() {
      await browser.disconnect();
      await stopProcess(app.proc);
    },
  };
}
