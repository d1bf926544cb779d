// The real desktop application under Xvfb, driven over the DevTools protocol, with the command
// line as the other side: receive a folder after accepting it, see it in History and Library, send
// a file after pasting a connection text, and the sender's view of a refusal and of a wrong PIN.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { outputDir, SIZES, waitFor } from "./lib/chromium.mjs";
import { startXvfb, startApp, run, tempDir, freePort, stopProcess, portFree, vanteloPath } from "./lib/app_harness.mjs";
import { strayText, settled } from "./lib/page_harness.mjs";

let xvfb;
let ctx;
let bridgePortFree = true;
let phonePortFree = true;
const shots = outputDir("desktop-app");

// A screenshot of the real window, after checking that nothing on screen betrays a missing value.
async function shoot(page, file) {
  assert.deepEqual(await strayText(page), [], `stray text on ${file}`);
  await settled(page);
  await page.screenshot({ path: path.join(shots, file) });
}

before(async () => {
  // CTest keeps the fixed ports to one test at a time; on a shared machine something else may hold them.
  bridgePortFree = await portFree(8771);
  phonePortFree = await portFree(8770);
  xvfb = await startXvfb();
  ctx = await startApp({ display: xvfb.display });
});

after(async () => {
  if (ctx) await ctx.stop();
  if (xvfb) await xvfb.stop();
});

function writeFile(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(bytes));
}

function sameFile(a, b) {
  return fs.readFileSync(a).equals(fs.readFileSync(b));
}

async function setInput(page, selector, value) {
  await page.$eval(selector, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);
}

const textOf = (page, selector) => page.$eval(selector, (el) => el.textContent.trim());

// The command line's connection text: from the red-circle line to the manual line.
function connectionText(stdout) {
  const m = /🔴[\s\S]*?\(Manual:[^\n]*\)/u.exec(stdout);
  assert.ok(m, `connection text in: ${stdout}`);
  return m[0];
}

// A `vantelo receive` with its own data folder; resolves once it prints its connection text.
async function cliReceiver(folder, { pin = "4455", yes = true } = {}) {
  const port = await freePort();
  const args = ["receive", folder, "--port", String(port), "--pin", pin, "--no-phone"];
  if (yes) args.push("--yes");
  const home = tempDir("cli-home");
  const r = run(args, { env: { HOME: home, XDG_CONFIG_HOME: home }, stdin: "pipe" });
  await r.waitOutput(/\(Manual:[^\n]*\)/);
  return { ...r, port, pin };
}

async function sendFromPage(page, file) {
  await page.click("#tab-send");
  await page.evaluate((p) => window.__dropFile(p), file);
  await waitFor(async () => (await page.$$("#send-items .item")).length === 1, 10000, "item listed");
  await page.click("#send-go");
}

test("receives a folder from `vantelo send` after it is accepted, and lists it in History and Library", { timeout: 120000 }, async () => {
  const { page } = ctx;
  const inbox = tempDir("inbox");
  const port = await freePort();
  await setInput(page, "#recv-folder", inbox);
  await setInput(page, "#recv-port", String(port));
  const pin = await page.$eval("#recv-pin", (el) => el.value);
  assert.match(pin, /^\d{4}$/, "the boot PIN is four digits");
  await page.click("#recv-start");
  await waitFor(async () => (await textOf(page, "#recv-status")).includes(`Listening on port ${port}`), 15000, "listening");
  assert.match(await page.$eval("#recv-conn-text", (el) => el.value), new RegExp(`:${port}/${pin}`));
  for (const size of SIZES) {
    await page.setViewport({ width: size.width, height: size.height });
    await shoot(page, `receive-listening-${size.name}.png`);
  }
  await page.setViewport(null);

  const src = path.join(tempDir("src"), "Holiday");
  writeFile(path.join(src, "a.jpg"), 3 * 1024 * 1024);
  writeFile(path.join(src, "sub/b.txt"), 1234);
  writeFile(path.join(src, "sub/deeper/c.bin"), 70000);
  const sender = run(["send", src, "127.0.0.1", "--port", String(port), "--pin", pin], { env: { XDG_CONFIG_HOME: tempDir("sender-cfg") } });

  await page.waitForSelector(".dialog .offer-name", { timeout: 20000 });
  assert.equal(await textOf(page, ".dialog .offer-name"), "Holiday · 3 dosya");
  assert.equal(await page.$(".dialog .dialog-warn"), null, "it fits");
  for (const size of SIZES) {
    await page.setViewport({ width: size.width, height: size.height });
    await shoot(page, `accept-dialog-${size.name}.png`);
  }
  await page.setViewport(null);
  await page.click("[data-answer='accept']");

  assert.equal(await sender.exited, 0, `vantelo send failed: ${sender.stderr}`);
  for (const rel of ["a.jpg", "sub/b.txt", "sub/deeper/c.bin"]) {
    assert.ok(sameFile(path.join(src, rel), path.join(inbox, "Holiday", rel)), `${rel} arrived intact`);
  }
  await waitFor(async () => (await page.$$("#recv-transfers .transfer[data-state='done']")).length === 1, 10000, "receive line done");
  assert.match(await textOf(page, "#log-list"), /Alindi: .*Holiday/);

  await page.click("#tab-history");
  await waitFor(async () => (await page.$$(".hist-row")).length === 1, 10000, "history row");
  assert.match(await page.$eval(".hist-row", (e) => e.innerText), /Holiday[\s\S]*from 127\.0\.0\.1 · 3 files[\s\S]*Received/);
  await page.click("#tab-library");
  await waitFor(async () => (await page.$$(".lib-card[data-exists='true']")).length === 1, 10000, "library card");
  assert.match(await page.$eval(".lib-card", (e) => e.innerText), /Holiday/);
});

test("sends a file to `vantelo receive` after pasting its connection text; progress reaches done", { timeout: 120000 }, async () => {
  const { page } = ctx;
  const inbox = tempDir("cli-inbox");
  const receiver = await cliReceiver(inbox);
  try {
    const conn = connectionText(receiver.stdout);
    const set = await page.evaluate((t) => window.api.set_clipboard(t), conn);
    assert.deepEqual(set, { ok: true });
    await page.click("#tab-send");
    await page.click("#send-paste");
    await waitFor(async () => (await page.$eval("#send-port", (e) => e.value)) === String(receiver.port), 10000, "pasted port");
    assert.equal(await page.$eval("#send-pin", (e) => e.value), receiver.pin);
    assert.match(await page.$eval("#send-ip", (e) => e.value), /^\d+\.\d+\.\d+\.\d+$/);

    const file = path.join(tempDir("out"), "clip.mov");
    writeFile(file, 24 * 1024 * 1024);
    await sendFromPage(page, file);
    await waitFor(async () => (await page.$$("#send-transfers .transfer[data-state='done']")).length === 1, 60000, "send done");
    assert.match(await page.$eval("#send-transfers .transfer[data-state='done']", (e) => e.innerText), /clip\.mov[\s\S]*100%[\s\S]*Transfer complete/);
    assert.equal(await textOf(page, "#send-status"), "Transfer complete");
    await waitFor(() => fs.existsSync(path.join(inbox, "clip.mov")), 10000, "file at the receiver");
    assert.ok(sameFile(file, path.join(inbox, "clip.mov")));
    for (const size of SIZES) {
      await page.setViewport({ width: size.width, height: size.height });
      await shoot(page, `send-done-${size.name}.png`);
    }
    await page.setViewport(null);
  } finally {
    await stopProcess(receiver.proc);
  }
});

// A receiver that accepts every offer and then reads nothing more: the send stays running.
async function stallingReceiver() {
  const sockets = [];
  const server = net.createServer((sock) => {
    sockets.push(sock);
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length < 4 || buf.length < 4 + buf.readUInt32BE(0)) return;
      sock.off("data", onData);
      // An older receiver: it refuses the encrypted hello, then takes the plain offer the user allows.
      const hello = JSON.parse(buf.subarray(4, 4 + buf.readUInt32BE(0)).toString()).type === "secure";
      if (!hello) sock.pause();  // from now on the sender's bytes pile up unread
      const answer = Buffer.from(JSON.stringify(hello ? { type: "response", accept: false, reason: "Invalid" }
                                                      : { type: "response", accept: true, have: {} }));
      const head = Buffer.alloc(4);
      head.writeUInt32BE(answer.length);
      sock.write(Buffer.concat([head, answer]));
      if (hello) sock.end();
    };
    sock.on("data", onData);
    sock.on("error", () => {});
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, close: () => { sockets.forEach((s) => s.destroy()); server.close(); } };
}

test("Cancel ends a running send in the real window; the line and History say cancelled", { timeout: 120000 }, async () => {
  const { page } = ctx;
  const receiver = await stallingReceiver();
  try {
    await page.click("#tab-send");
    for (const [sel, value] of [["#send-ip", "127.0.0.1"], ["#send-port", String(receiver.port)], ["#send-pin", "1234"]]) {
      await page.$eval(sel, (e) => { e.value = ""; });
      await page.type(sel, value);
    }
    const file = path.join(tempDir("out"), "stalled.mov");
    writeFile(file, 64 * 1024 * 1024);
    await sendFromPage(page, file);
    const line = "#send-transfers .transfer";
    await waitFor(async () => (await page.$$("button[data-answer='plain']")).length === 1, 30000, "the unencrypted question");
    await page.click("button[data-answer='plain']");
    await waitFor(async () => (await page.$$(`${line} [aria-label='Cancel stalled.mov']:not([hidden])`)).length === 1, 30000, "a Cancel button");
    await shoot(page, "send-running.png");
    await page.click(`${line} [aria-label='Cancel stalled.mov']`);
    await waitFor(async () => (await page.$$(`${line}[data-state='cancelled']`)).length === 1, 20000, "the line cancelled");
    assert.match(await page.$eval(`${line}[data-state='cancelled']`, (e) => e.innerText), /stalled\.mov[\s\S]*Cancelled/);
    await shoot(page, "send-cancelled.png");
    await page.click("#tab-history");
    await waitFor(async () => (await page.$$(".hist-row[data-status='cancelled']")).length === 1, 10000, "a cancelled history entry");
    assert.match(await page.$eval(".hist-row[data-status='cancelled']", (e) => e.innerText), /stalled\.mov[\s\S]*Cancelled/);
  } finally {
    receiver.close();
  }
});

test("a refused offer shows the receiver's reason, and a wrong PIN shows Wrong PIN", { timeout: 120000 }, async () => {
  const { page } = ctx;
  const receiver = await cliReceiver(tempDir("cli-inbox"), { yes: false });
  try {
    await setInput(page, "#send-ip", "127.0.0.1");
    await setInput(page, "#send-port", String(receiver.port));
    await setInput(page, "#send-pin", receiver.pin);
    const file = path.join(tempDir("out"), "declined.txt");
    writeFile(file, 1000);
    await sendFromPage(page, file);
    await receiver.waitOutput(/\[y\/N\]/);
    receiver.proc.stdin.write("n\n");
    await waitFor(async () => (await page.$$("#send-transfers .transfer[data-state='rejected']")).length === 1, 20000, "refusal");
    assert.match(await page.$eval("#send-transfers .transfer[data-state='rejected']", (e) => e.innerText), /declined\.txt[\s\S]*Receiver declined/);

    await setInput(page, "#send-pin", "9999");
    const other = path.join(tempDir("out"), "wrongpin.txt");
    writeFile(other, 1000);
    await sendFromPage(page, other);
    await waitFor(async () => (await textOf(page, "#send-status")) === "Wrong PIN (or not the receiver you meant)", 20000, "Wrong PIN");
    await waitFor(async () => {
      const lines = await page.$$eval("#send-transfers .transfer[data-state='rejected']", (els) => els.map((e) => e.innerText));
      return lines.some((t) => /wrongpin\.txt[\s\S]*Wrong PIN/.test(t));
    }, 10000, "the wrong-PIN line");
  } finally {
    await stopProcess(receiver.proc);
  }
});

// On a machine shared with other runs, a fixed port may be taken; the application then says so in
// its log, and the test that needs the port is skipped with that line.
async function portTakenLine(page, pattern) {
  const log = await textOf(page, "#log-list");
  return log.split("\n").find((l) => pattern.test(l));
}

test("Settings follows the editor bridge: running, then a panel's contact", { timeout: 60000 }, async (t) => {
  const { page } = ctx;
  const taken = await portTakenLine(page, /Premiere bridge unavailable/);
  if (!bridgePortFree || taken) return t.skip(taken || "port 8771 is held by another process");
  await page.click("#tab-settings");
  await waitFor(async () => (await page.$eval(".bridge-state", (e) => e.dataset.panel)) === "never", 15000, "bridge running");
  // A panel's request is all the bridge knows of it.
  const res = await fetch("http://127.0.0.1:8771/ping");
  assert.equal(res.status, 200);
  await waitFor(async () => (await page.$eval(".bridge-state", (e) => e.dataset.panel)) === "connected", 15000, "panel connected");
  assert.equal(await textOf(page, "#bridge-title"), "Panel connected");
});

test("listening serves the phone page with its QR code; without cloudflared the remote link says so", { timeout: 60000 }, async (t) => {
  if (!phonePortFree) return t.skip("port 8770 is held by another process");
  const onPath = (process.env.PATH || "").split(":").some((d) => d && fs.existsSync(path.join(d, "cloudflared")));
  const { page } = ctx;
  await page.click("#tab-receive");
  await waitFor(async () => (await page.$("#recv-phone-url")) || (await portTakenLine(page, /Phone upload could not start/)), 15000, "the phone side");
  const taken = await portTakenLine(page, /Phone upload could not start/);
  if (taken) return t.skip(taken);
  const url = await textOf(page, "#recv-phone-url");
  assert.match(url, /^http:\/\/[\d.]+:8770\//);
  const res = await fetch(url.replace(/^http:\/\/[\d.]+/, "http://127.0.0.1"));
  assert.equal(res.status, 200, "the phone page answers at its address");
  assert.match(await page.$eval("#recv-qr img", (img) => decodeURIComponent(img.src)), /<svg[\s\S]*<path/);
  assert.match(await textOf(page, "#recv-phone-plain"), /Local-network uploads are not encrypted/);

  // A new phone link: the running phone server refuses the old key at once and serves the new one.
  await page.click("#recv-phone-new");
  await waitFor(async () => (await textOf(page, "#recv-phone-url")) !== url, 15000, "the new phone link");
  const fresh = await textOf(page, "#recv-phone-url");
  assert.match(fresh, /^http:\/\/[\d.]+:8770\/\?k=[A-Za-z0-9_-]{12}&/);
  assert.equal((await fetch(url.replace(/^http:\/\/[\d.]+/, "http://127.0.0.1"))).status, 403, "the old link is refused");
  assert.equal((await fetch(fresh.replace(/^http:\/\/[\d.]+/, "http://127.0.0.1"))).status, 200, "the new link answers");
  if (onPath) return;
  await page.click("#recv-remote-start");
  await waitFor(() => page.$("#recv-remote-error"), 90000, "the remote link's answer");
  assert.equal(await textOf(page, "#recv-remote-error"), "cloudflared not found - remote link is unavailable in this install");
});

test("every screen of the running application at both sizes", { timeout: 60000 }, async () => {
  const { page } = ctx;
  for (const size of SIZES) {
    await page.setViewport({ width: size.width, height: size.height });
    for (const view of ["receive", "send", "history", "library", "settings"]) {
      await page.click(`#tab-${view}`);
      await page.waitForSelector(`#view-${view}:not([hidden])`);
      await shoot(page, `${view}-${size.name}.png`);
    }
  }
  await page.setViewport(null);
  assert.equal(fs.readdirSync(shots).filter((f) => f.endsWith(".png")).length >= 10, true);
});

// Command lines of the web engine's helper processes below `pid`; they name the sandbox's state.
function engineCommandLines(pid) {
  const parent = (p) => {
    try {
      return fs.readFileSync(`/proc/${p}/stat`, "utf8").split(") ")[1].split(" ")[1];
    } catch {
      return "";
    }
  };
  const all = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const below = new Set([String(pid)]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) if (!below.has(p) && below.has(parent(p))) { below.add(p); grew = true; }
  }
  below.delete(String(pid));
  return [...below].map((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0");
    } catch {
      return [];
    }
  }).filter((c) => c.some((a) => a.includes("QtWebEngineProcess")));
}

test("the window is 1240 x 840 and, as root, runs Chromium without its sandbox", { timeout: 30000 }, async () => {
  const { page, app } = ctx;
  assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [1240, 840]);
  const engine = engineCommandLines(app.proc.pid);
  assert.ok(engine.length > 0, "web engine helper processes run");
  const root = process.getuid() === 0;
  for (const c of engine) assert.equal(c.includes("--no-sandbox"), root, `sandbox ${root ? "off" : "on"}: ${c.join(" ")}`);
});

test("a receiver started beside the window appears in Send's Nearby list; choosing it fills address and port", { timeout: 60000 }, async () => {
  const { page } = ctx;
  const receiver = await cliReceiver(tempDir("cli-inbox"));
  try {
    await page.click("#tab-send");
    const item = `#send-nearby .nearby-item`;
    const ours = async () => (await page.$$eval(item, (els) => els.map((e) => e.innerText))).findIndex((t) => t.includes(`127.0.0.1:${receiver.port}`));
    await waitFor(async () => (await ours()) >= 0, 20000, "the receiver in the Nearby list");
    // Found and clicked in one step: a later announcement may redraw the list between two steps.
    await page.$$eval(item, (els, where) => els.find((e) => e.innerText.includes(where)).querySelector("button").click(),
                      `127.0.0.1:${receiver.port}`);
    assert.equal(await page.$eval("#send-ip", (e) => e.value), "127.0.0.1");
    assert.equal(await page.$eval("#send-port", (e) => e.value), String(receiver.port));
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), "send-pin");
    await shoot(page, "send-nearby.png");
    await stopProcess(receiver.proc);
    await waitFor(async () => (await ours()) < 0, 10000, "the stopped receiver leaves the list");
  } finally {
    await stopProcess(receiver.proc);
  }
});

test("a second launch hands its vantelo:// link to the running window, which fills Send", { timeout: 60000 }, async () => {
  const second = run(["vantelo://192.168.1.31:51999/4321"], {
    env: { DISPLAY: xvfb.display, HOME: ctx.home, XDG_CONFIG_HOME: path.join(ctx.home, ".config"), XDG_RUNTIME_DIR: ctx.home },
  });
  assert.equal(await second.exited, 0, second.stderr);
  const value = (sel) => ctx.page.$eval(sel, (e) => e.value);
  await waitFor(async () => (await value("#send-pin")) === "4321", 10000, "the PIN filled in");
  assert.equal(await value("#send-ip"), "192.168.1.31");
  assert.equal(await value("#send-port"), "51999");
  assert.equal(await ctx.page.$eval("#view-send", (e) => e.hidden), false, "Send is shown");
  await shoot(ctx.page, "send-from-link.png");
});

test("closing ends the process cleanly", { timeout: 60000 }, async () => {
  assert.deepEqual(ctx.errors, [], "the page reported no error during the run");
  // SIGTERM closes the window as the user would; the shutdown steps run and the process exits 0.
  await ctx.browser.disconnect();
  ctx.app.proc.kill("SIGTERM");
  assert.equal(await ctx.app.exited, 0, ctx.app.stderr.slice(-6000));
  ctx = null;
});

// True when a user without any of our groups can run `file` (every folder above it searchable).
function othersCanRun(file) {
  if ((fs.statSync(file).mode & 0o005) !== 0o005) return false;
  for (let dir = path.dirname(file); ; dir = path.dirname(dir)) {
    if ((fs.statSync(dir).mode & 0o001) === 0) return false;
    if (dir === path.dirname(dir)) return true;
  }
}

test("as a normal user the sandbox stays on and the page still loads", { timeout: 90000 }, async (t) => {
  if (process.getuid() !== 0) return t.skip("needs root to start the application as another user");
  if (!othersCanRun(vanteloPath())) return t.skip("the build folder is closed to other users");
  const user = await startApp({ display: xvfb.display, uid: 65534 });
  try {
    assert.equal(await user.page.$eval("#view-title", (e) => e.textContent), "Receive");
    const engine = engineCommandLines(user.app.proc.pid);
    assert.ok(engine.length > 0, "web engine helper processes run");
    for (const c of engine) assert.equal(c.includes("--no-sandbox"), false, c.join(" "));
  } finally {
    await user.stop();
  }
});
