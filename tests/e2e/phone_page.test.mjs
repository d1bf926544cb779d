// The phone upload page in Debian's Chromium at a phone's viewport, served by the real phone server of
// `vantelo receive`: picking in several goes, removing, naming the batch, uploading with a bar per
// file, the final message, the files on disk, the history and the page log on the computer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { chromiumPath, outputDir, waitFor } from "./lib/chromium.mjs";
import { run, stopProcess, tempDir } from "./lib/app_harness.mjs";

const PHONE = { width: 390, height: 844, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const TUNNEL_HOST = "calm-lake-7.trycloudflare.com";

let receiver, browser, home, inbox, pageUrl;

// Every event line that `vantelo receive --json` printed so far.
function events() {
  const complete = receiver.stdout.split("\n").slice(0, -1);  // the last piece may be a line still being written
  return complete.filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
}
const logs = () => events().filter((e) => e.event === "log").map((e) => e.payload.msg);

before(async () => {
  home = tempDir("phone-home");
  inbox = path.join(home, "inbox");
  fs.mkdirSync(inbox);
  receiver = run(["receive", inbox, "--port", "0", "--yes", "--json"],
    { env: { HOME: home, XDG_CONFIG_HOME: path.join(home, "config") } });
  await receiver.waitOutput(/"event":"phone_ready"[^\n]*\n/);  // the whole line, not a piece of it
  const ready = events().find((e) => e.event === "phone_ready");
  // The server listens on every interface; the test reaches it over loopback.
  const url = new URL(ready.payload.url);
  pageUrl = `http://127.0.0.1:${url.port}/${url.search}`;

  const profile = tempDir("phone-chromium");
  const args = ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", `--user-data-dir=${profile}`,
    // The tunnel's host name leads to this computer, as the tunnel would.
    `--host-resolver-rules=MAP ${TUNNEL_HOST} 127.0.0.1`];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args, defaultViewport: PHONE });
});

after(async () => {
  await browser?.close();
  if (receiver) await stopProcess(receiver.proc);
});

function makeFile(name, size) {
  const file = path.join(home, "picked", name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(size));
  return file;
}

async function openPage(url = pageUrl) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(url, { waitUntil: "load" });
  return { page, errors };
}

// Records, per row (in order of appearance), every width its bar takes and the mark it gets, because
// the list is emptied the moment a send ends.
async function watchRows(page) {
  await page.evaluate(() => {
    window.__rows = [];
    const seen = new Map();
    const record = () => {
      for (const li of document.querySelectorAll("#list li")) {
        if (!seen.has(li)) {
          seen.set(li, { name: li.querySelector(".text").textContent, widths: [], mark: "" });
          window.__rows.push(seen.get(li));
        }
        const row = seen.get(li);
        const w = li.querySelector(".fill").style.width;
        if (w && row.widths.at(-1) !== w) row.widths.push(w);
        const mark = li.querySelector(".mark");
        if (mark) row.mark = mark.textContent + "|" + mark.className;
      }
    };
    record();
    new MutationObserver(record).observe(document.getElementById("list"),
      { subtree: true, childList: true, attributes: true, attributeFilter: ["style"] });
  });
}

const textOf = (page, sel) => page.$eval(sel, (el) => el.textContent);

test("the page at a phone's size: target, picker, empty list, disabled Send, the local note", async () => {
  const { page, errors } = await openPage();
  assert.equal(await page.title(), "Vantelo");
  assert.equal(await page.$eval("html", (el) => el.lang), "tr");
  assert.match(await textOf(page, ".target"), /Target: \S+/);
  assert.equal(await textOf(page, ".target .folder"), "inbox");
  assert.equal(await page.$eval("#go", (el) => el.disabled), true);
  assert.equal(await textOf(page, "#go"), "Send");
  assert.equal(await page.$eval("#note", (el) => el.innerText),
    "Files go straight to this computer.\nThey never touch the internet or any server.");
  // The file input is hidden but stays in the layout (iOS needs that for multiple selection).
  const input = await page.$eval("#f", (el) => ({ multiple: el.multiple, inLayout: getComputedStyle(el).display !== "none",
    opacity: getComputedStyle(el).opacity, w: el.getBoundingClientRect().width }));
  assert.deepEqual(input, { multiple: true, inLayout: true, opacity: "0", w: 1 });
  // Nothing sticks out sideways at a phone's width.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), PHONE.width);
  await page.screenshot({ path: path.join(outputDir("phone"), "phone-page-empty.png") });
  await waitFor(() => logs().some((l) => /^\[PHONE\] sayfa acildi · uzak=false · multiple=true · Mozilla/.test(l)),
    5000, "the page's opening log line");
  assert.deepEqual(errors, []);
  await page.close();
});

test("several picks stack up without duplicates, a row can be removed, and the batch uploads", async () => {
  const { page, errors } = await openPage();
  const beach = makeFile("beach.jpg", 180_000);
  const extra = makeFile("extra.bin", 2_048);
  const clip = makeFile("sunset clip.mov", 3_500_000);
  const notes = makeFile("notes.txt", 1_000);
  const input = await page.$("#f");

  await input.uploadFile(beach, extra);
  await waitFor(async () => (await page.$$("#list li")).length === 2, 5000, "two rows");
  await input.uploadFile(extra, clip, notes);  // extra.bin again: listed once
  await waitFor(async () => (await page.$$("#list li")).length === 4, 5000, "four rows");
  assert.deepEqual(await page.$$eval("#list .text", (els) => els.map((e) => e.textContent)),
    ["beach.jpg", "extra.bin", "sunset clip.mov", "notes.txt"]);
  assert.deepEqual(await page.$$eval("#list .size", (els) => els.map((e) => e.textContent)),
    ["175.8 KB", "2.0 KB", "3.3 MB", "1000 B"]);
  assert.equal(await page.$eval("#diag", (el) => el.innerText), "4 files in the list\nbeach.jpg, extra.bin, sunset clip.mov …");
  assert.equal(await textOf(page, "#go"), "Send (4)");

  // Removing the second row: the others keep their order and are renumbered.
  const marks = await page.$$("#list .x");
  await marks[1].tap();
  await waitFor(async () => (await page.$$("#list li")).length === 3, 5000, "three rows");
  assert.deepEqual(await page.$$eval("#list .x", (els) => els.map((e) => e.dataset.i)), ["0", "1", "2"]);
  assert.equal(await textOf(page, "#go"), "Send (3)");
  assert.equal(await page.$eval("#diag", (el) => el.innerText), "3 files in the list\nbeach.jpg, sunset clip.mov, notes.txt");

  await page.type("#label", "  Wedding day  ");
  await page.screenshot({ path: path.join(outputDir("phone"), "phone-page-list.png") });

  // A slow uplink, so the clip's bar moves in steps.
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions",
    { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 1_500_000 });
  await watchRows(page);
  await page.tap("#go");
  assert.equal(await textOf(page, "#go"), "Sending…");
  assert.equal(await page.$eval("#go", (el) => el.disabled), true);
  // While the clip goes up: the first row done, the clip's bar on its way.
  await waitFor(() => page.evaluate(() => window.__rows.length === 3 && window.__rows[0].mark !== "" &&
    window.__rows[1].widths.length > 0),
    30000, "the first upload done");
  await page.screenshot({ path: path.join(outputDir("phone"), "phone-page-sending.png") });

  await waitFor(async () => (await page.$eval("#diag", (el) => el.innerText)) === "3 files sent ✓\nChoose files for a new batch.",
    60000, "the final message");
  assert.equal(await textOf(page, "#go"), "Send");
  assert.equal(await page.$eval("#go", (el) => el.disabled), true);
  assert.equal(await page.$eval("#label", (el) => el.value), "");
  assert.equal((await page.$$("#list li")).length, 0);

  const rows = await page.evaluate(() => window.__rows);
  assert.deepEqual(rows.map((r) => [r.name, r.widths.at(-1), r.mark]), [
    ["beach.jpg", "100%", "  ✓|mark ok"],
    ["sunset clip.mov", "100%", "  ✓|mark ok"],
    ["notes.txt", "100%", "  ✓|mark ok"],
  ]);
  const clipSteps = rows[1].widths.map(parseFloat);
  assert.ok(clipSteps.some((w) => w > 0 && w < 100), `the clip's bar moved in steps: ${rows[1].widths}`);
  assert.deepEqual(clipSteps, [...clipSteps].sort((a, b) => a - b), "the bar only grows");

  // On the computer: the files byte for byte, the history, and phone_done after each history entry.
  for (const f of [beach, clip, notes]) {
    assert.ok(fs.readFileSync(path.join(inbox, path.basename(f))).equals(fs.readFileSync(f)), path.basename(f));
  }
  assert.equal(fs.existsSync(path.join(inbox, "extra.bin")), false);
  await waitFor(() => events().filter((e) => e.event === "phone_done").length === 3, 5000, "three phone_done events");
  const evs = events();
  const done = evs.filter((e) => e.event === "phone_done").map((e) => e.payload);
  const batch = done[0].batch;
  assert.match(batch, /^p[0-9a-z]+$/);
  assert.deepEqual(done.map((d) => [d.name, d.batch, d.batch_index, d.batch_label, d.size]), [
    ["beach.jpg", batch, 1, "Wedding day", 180_000],
    ["sunset clip.mov", batch, 2, "Wedding day", 3_500_000],
    ["notes.txt", batch, 3, "Wedding day", 1_000],
  ]);
  for (let i = 0, seen = 0; i < evs.length; ++i) {
    if (evs[i].event !== "phone_done") continue;
    assert.equal(evs[i - 1].event, "history_changed", `the history entry comes first (upload ${++seen})`);
  }
  const history = JSON.parse(fs.readFileSync(path.join(home, "config", "Murrowick-Quillpath", "history.json"), "utf8"));
  const entries = history.filter((e) => e.endpoint === "phone").map((e) => [e.name, e.batch, e.batch_label, e.status]);
  assert.deepEqual(entries.sort(), [
    ["beach.jpg", batch, "Wedding day", "completed"],
    ["notes.txt", batch, "Wedding day", "completed"],
    ["sunset clip.mov", batch, "Wedding day", "completed"],
  ]);

  // The page told the computer what it did.
  await waitFor(() => logs().some((l) => l === "[PHONE] gonderim bitti · 3 dosya"), 5000, "the page's last log line");
  const phoneLog = logs().filter((l) => l.startsWith("[PHONE] ")).map((l) => l.slice(8));
  for (const line of ["secim · gelen=2 · listede=2", "secim · gelen=3 · listede=4", "secim · gelen=0 · listede=3",
    'gonderim basladi · 3 dosya · isim="Wedding day"', "yuklendi · beach.jpg · HTTP 200",
    "yuklendi · sunset clip.mov · HTTP 200", "yuklendi · notes.txt · HTTP 200", "gonderim bitti · 3 dosya"]) {
    assert.ok(phoneLog.includes(line), `page log line: ${line}`);
  }
  const logFile = fs.readFileSync(path.join(home, "config", "Murrowick-Quillpath", "phone_log.txt"), "utf8");
  assert.match(logFile, /^\d\d:\d\d:\d\d {2}gonderim basladi · 3 dosya · isim="Wedding day"$/m);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a second Send while a batch is going up sends only the new files, as a batch of its own", async () => {
  const { page, errors } = await openPage();
  const first = makeFile("first long.mov", 2_500_000);
  const second = [makeFile("second-a.jpg", 40_000), makeFile("second-b.jpg", 50_000)];
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions",
    { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 1_000_000 });
  const doneBefore = events().filter((e) => e.event === "phone_done").length;

  await (await page.$("#f")).uploadFile(first);
  await waitFor(async () => (await page.$$("#list li")).length === 1, 5000, "one row");
  await page.type("#label", "Ceremony");
  await page.tap("#go");
  // While it goes up: two more files, another name, and Send again.
  await (await page.$("#f")).uploadFile(...second);
  await waitFor(async () => (await textOf(page, "#go")) === "Send (2)", 5000, "the new files wait for their own Send");
  assert.equal((await page.$$("#list li")).length, 3, "the running upload's row stays on screen");
  await page.type("#label", "Party");
  await page.tap("#go");
  await page.screenshot({ path: path.join(outputDir("phone"), "phone-page-two-sends.png") });

  await waitFor(() => events().filter((e) => e.event === "phone_done").length === doneBefore + 3, 60000, "three uploads");
  const done = events().filter((e) => e.event === "phone_done").slice(doneBefore).map((e) => e.payload);
  const byName = Object.fromEntries(done.map((d) => [d.name, d]));
  assert.deepEqual(Object.keys(byName).sort(), ["first long.mov", "second-a.jpg", "second-b.jpg"], "each file once");
  assert.equal(byName["first long.mov"].batch_label, "Ceremony");
  assert.equal(byName["second-a.jpg"].batch_label, "Party");
  assert.equal(byName["second-a.jpg"].batch, byName["second-b.jpg"].batch);
  assert.notEqual(byName["first long.mov"].batch, byName["second-a.jpg"].batch, "two sends, two batches");
  await waitFor(async () => (await page.$$("#list li")).length === 0, 10000, "the list empties");
  assert.equal(await textOf(page, "#go"), "Send");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a refused upload marks its row failed, the send goes on and still counts it", async () => {
  const { page, errors } = await openPage();
  const moved = `${inbox}-away`;
  fs.renameSync(inbox, moved);  // no receive folder: the server answers 503
  try {
    await (await page.$("#f")).uploadFile(makeFile("lost.jpg", 5_000));
    await waitFor(async () => (await page.$$("#list li")).length === 1, 5000, "one row");
    await watchRows(page);
    await page.tap("#go");
    await waitFor(async () => (await page.$eval("#diag", (el) => el.innerText)) === "1 file sent ✓\nChoose files for a new batch.",
      20000, "the final message");
    const rows = await page.evaluate(() => window.__rows);
    assert.deepEqual(rows.map((r) => [r.name, r.widths.at(-1), r.mark]), [["lost.jpg", "100%", "  ✕|mark fail"]]);
    await waitFor(() => logs().includes("[PHONE] yuklendi · lost.jpg · HTTP 503"), 5000, "the refusal in the log");
  } finally {
    fs.renameSync(moved, inbox);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("through a tunnel address the note says the files pass through Cloudflare", async () => {
  const { page, errors } = await openPage(pageUrl.replace("127.0.0.1", TUNNEL_HOST));
  assert.equal(await page.$eval("#note", (el) => el.innerText),
    "Remote connection: files reach this computer through Cloudflare.\nUnlike the QR flow on the same Wi-Fi, this is not direct.");
  assert.equal(await page.$eval("#note b", (el) => el.textContent), "through Cloudflare");
  await waitFor(() => logs().some((l) => l.startsWith("[PHONE] sayfa acildi · uzak=true")), 5000, "the remote opening line");
  await page.screenshot({ path: path.join(outputDir("phone"), "phone-page-remote.png") });
  assert.deepEqual(errors, []);
  await page.close();
});
