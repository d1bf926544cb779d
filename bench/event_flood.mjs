// Event flood: a 2 GiB loopback transfer into the desktop window (tens of thousands of progress
// events) while a click is made every 100 ms. Prints the worst click latency and the page's memory
// before and after. A benchmark: it reports, it does not time out on a slow machine.
//
//   node bench/event_flood.mjs [path/to/vantelo] [size in MiB, default 2048]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startXvfb, startApp, run, tempDir, freePort } from "../tests/e2e/lib/app_harness.mjs";
import { waitFor } from "../tests/e2e/lib/chromium.mjs";

if (process.argv[2]) process.env.VANTELO_BIN = path.resolve(process.argv[2]);
const MIB = Number(process.argv[3] || 2048);
const CLICK_TARGET_MS = 200;

async function heap(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  const { nodes } = await cdp.send("Memory.getDOMCounters");
  return { used: usedSize, nodes };
}

const mb = (n) => `${(n / 1048576).toFixed(1)} MiB`;

const xvfb = await startXvfb();
const ctx = await startApp({ display: xvfb.display });
const work = tempDir("bench");
try {
  const { page } = ctx;
  const cdp = await page.createCDPSession();
  const inbox = path.join(work, "inbox");
  fs.mkdirSync(inbox);
  const big = path.join(work, "big.bin");
  // A sparse file reads as zeros at disk speed, so the transfer, not the source disk, sets the pace.
  fs.closeSync(fs.openSync(big, "w"));
  fs.truncateSync(big, MIB * 1048576);

  const port = await freePort();
  await page.$eval("#recv-folder", (el, v) => { el.value = v; el.dispatchEvent(new Event("change")); }, inbox);
  await page.$eval("#recv-port", (el, v) => { el.value = v; }, String(port));
  const pin = await page.$eval("#recv-pin", (el) => el.value);
  await page.click("#recv-start");
  await waitFor(async () => (await page.$eval("#recv-status", (e) => e.textContent)).includes("Listening"), 15000, "listening");

  // Count events and note each click the page handles.
  await page.evaluate(() => {
    window.__events = 0;
    const hook = window.__qpOn;
    window.__qpOn = (m) => { window.__events += 1; hook(m); };
    window.__clicks = 0;
    window.__handled = [];
    // From the input event's creation in the browser to its handler in the page.
    document.querySelector("#view-title").addEventListener("click", (e) => {
      window.__clicks += 1;
      window.__handled.push(performance.now() - e.timeStamp);
    });
  });
  const before = await heap(cdp);

  const sender = run(["send", big, "127.0.0.1", "--port", String(port), "--pin", pin], { env: { XDG_CONFIG_HOME: path.join(work, "cfg") } });
  await page.waitForSelector(".dialog [data-answer='accept']", { timeout: 30000 });
  await page.click(".dialog [data-answer='accept']");

  // The screen title: a fixed spot whose click changes nothing on the page.
  const box = await (await page.$("#view-title")).boundingBox();
  const latencies = [];
  const started = Date.now();
  while (sender.code === null) {
    const seen = await page.evaluate(() => window.__clicks);
    const t0 = performance.now();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction((n) => window.__clicks > n, { polling: 5, timeout: 10000 }, seen);
    latencies.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 100));
  }
  const seconds = (Date.now() - started) / 1000;
  if (sender.code !== 0) throw new Error(`vantelo send failed: ${sender.stderr}`);
  await waitFor(async () => (await page.$$("#recv-transfers .transfer[data-state='done']")).length === 1, 60000, "receive line done");
  const events = await page.evaluate(() => window.__events);
  const after = await heap(cdp);

  const handled = (await page.evaluate(() => window.__handled)).sort((a, b) => a - b);
  latencies.sort((a, b) => a - b);
  const worst = handled.at(-1);
  console.log(`event flood: ${MIB} MiB in ${seconds.toFixed(1)} s, ${events} events reached the page`);
  console.log(`clicks: ${handled.length}; input to handler: median ${handled[Math.floor(handled.length / 2)].toFixed(1)} ms, worst ${worst.toFixed(1)} ms (target ${CLICK_TARGET_MS} ms: ${worst <= CLICK_TARGET_MS ? "met" : "MISSED"})`);
  console.log(`round trip over DevTools (click, then seeing it handled): median ${latencies[Math.floor(latencies.length / 2)].toFixed(1)} ms, worst ${latencies.at(-1).toFixed(1)} ms`);
  console.log(`page memory: JS heap ${mb(before.used)} before, ${mb(after.used)} after; DOM nodes ${before.nodes} before, ${after.nodes} after`);
} finally {
  await ctx.stop();
  await xvfb.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
