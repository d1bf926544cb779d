// The desktop page alone in Chromium with a stand-in window.api: the states the real application
// cannot easily reach (sign-in, notices, bridge states, the phone remote link, low disk space),
// the page's wiring of every operation and event, and screenshots of every screen.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launch, outputDir, SIZES, waitFor } from "./lib/chromium.mjs";
import { openPage, emit, calls, text, waitText, strayText, settled } from "./lib/page_harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const QR = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" width="100%" height="100%"><path d="M2 2h7v7H2zM12 2h7v7h-7zM2 12h7v7H2zM12 12h3v3h-3z"/></svg>';

const HISTORY = `[
  {id:"1-a",dir:"recv",name:"Photos",batch:null,batch_label:"",size:73400320,size_h:"70.0 MB",endpoint:"192.168.1.31",status:"completed",ts:Date.now()/1000-120,path:"/home/ada/Downloads/Photos",is_folder:true,count:12,ext:"folder",secure:true},
  {id:"2-b",dir:"send",name:"report.pdf",batch:null,batch_label:"",size:5242880,size_h:"5.0 MB",endpoint:"192.168.1.40",status:"completed",ts:Date.now()/1000-4000,path:"/home/ada/report.pdf",is_folder:false,count:1,ext:"pdf",secure:false},
  {id:"3-c",dir:"send",name:"video.mov",batch:null,batch_label:"",size:1073741824,size_h:"1.0 GB",endpoint:"10.0.0.5",status:"failed",ts:Date.now()/1000-90000,path:"/home/ada/video.mov",is_folder:false,count:1,ext:"mov",secure:true},
  {id:"4-d",dir:"recv",name:"IMG_2231.HEIC",batch:"b1",batch_label:"Wedding",size:2411724,size_h:"2.3 MB",endpoint:"phone",status:"completed",ts:Date.now()/1000-200000,path:"/home/ada/Downloads/gone/IMG_2231.HEIC",is_folder:false,count:1,ext:"heic"}
]`;

async function withPage(options, fn) {
  const { page, errors } = await openPage(browser, options);
  try {
    await fn(page);
    assert.deepEqual(errors, [], "the page logged no error and fetched nothing that failed");
  } finally {
    await page.close();
  }
}

async function startListening(page) {
  await page.click("#recv-start");
  await waitText(page, "#recv-status", "Listening on port");
}

describe("receive screen", () => {
  test("starting to listen passes folder, PIN and port and shows the connection details", async () => {
    await withPage({}, async (page) => {
      await startListening(page);
      assert.deepEqual(await calls(page, "start_listening"), [["/home/ada/Downloads", "4821", 51888]]);
      assert.equal(await text(page, "#recv-ip"), "192.168.1.20");
      assert.equal(await text(page, "#recv-pin-value"), "4821");
      const conn = await page.$eval("#recv-conn-text", (el) => el.value);
      assert.match(conn, /vantelo:\/\/192\.168\.1\.20:51888\/4821/);
      assert.equal(await text(page, "#listen-chip-text"), "Listening on 51888");

      await page.click("#recv-copy");
      assert.deepEqual(await calls(page, "set_clipboard"), [[conn]]);
      await page.click("#recv-share");
      assert.deepEqual(await calls(page, "share_whatsapp"), [[conn]]);

      // The Internet choice puts the public address in the link.
      await page.click("[data-mode='public']");
      await waitFor(async () => (await page.$eval("#recv-conn-text", (el) => el.value)).includes("203.0.113.7"), 3000, "public link");
      const lastConn = (await calls(page, "conn_text")).at(-1);
      assert.deepEqual(lastConn, ["192.168.1.20", 51888, "4821", "203.0.113.7"]);

      await page.click("#recv-start");
      await waitText(page, "#recv-start", "Start Listening");
      assert.equal((await calls(page, "stop_listening")).length, 1);
    });
  });

  test("the connection details and the phone code follow a change of the computer's address", async () => {
    await withPage({}, async (page) => {
      await startListening(page);
      await emit(page, "phone_ready", { url: "http://192.168.1.20:8770/?k=abc&v=1.2.0", qr: QR });
      await emit(page, "address_changed", { local_ip: "10.20.30.40" });
      await emit(page, "phone_ready", { url: "http://10.20.30.40:8770/?k=abc&v=1.2.0", qr: QR });
      await waitFor(async () => (await page.$eval("#recv-conn-text", (e) => e.value)).includes("vantelo://10.20.30.40:51888/4821"),
        3000, "the connection text names the new address");
      assert.match(await page.$eval("#view-receive", (e) => e.innerText), /10\.20\.30\.40:8770/);
      assert.doesNotMatch(await page.$eval("#view-receive", (e) => e.innerText), /192\.168\.1\.20/);
    });
  });

  test("a refused start shows the backend's reason and bad input is caught first", async () => {
    await withPage({ setup: `{answers: {start_listening: () => ({ok: false, error: "Gecerli bir hedef klasor sec"})}}` }, async (page) => {
      await page.click("#recv-start");
      await waitText(page, "#recv-status", "Gecerli bir hedef klasor sec");
      assert.equal(await text(page, "#recv-start"), "Start Listening");

      await page.$eval("#recv-pin", (el) => { el.value = "12"; });
      await page.click("#recv-start");
      await waitText(page, "#recv-status", "PIN 3 to 8 digits");
      assert.equal(await page.$eval("#recv-pin", (el) => el.getAttribute("aria-invalid")), "true");
      assert.equal((await calls(page, "start_listening")).length, 1, "no second call with a bad PIN");
    });
  });

  test("a listener that fails for good shows as stopped, with its reason", async () => {
    await withPage({}, async (page) => {
      await startListening(page);
      await emit(page, "listen_error", { error: "Too many open files" });
      await waitText(page, "#recv-status", "Listening stopped: Too many open files");
      assert.equal(await text(page, "#recv-start"), "Start Listening");
      assert.equal(await text(page, "#listen-chip-text"), "Not listening");
    });
  });

  test("phone address, QR code and the remote link with its failure text", async () => {
    const setup = `{delays: {phone_tunnel_start: 300}, answers: {phone_tunnel_start: () => ({ok: false, error: "cloudflared not found - remote link is unavailable in this install"})}}`;
    await withPage({ setup }, async (page) => {
      await startListening(page);
      await emit(page, "phone_ready", { url: "http://192.168.1.20:8770/?k=abc&v=1.2.0", qr: QR });
      await waitText(page, "#recv-phone-url", "http://192.168.1.20:8770/?k=abc&v=1.2.0");
      const src = await page.$eval("#recv-qr img", (img) => img.getAttribute("src"));
      assert.ok(src.startsWith("data:image/svg+xml"), "the QR code is shown as an image, never as page markup");
      assert.ok(decodeURIComponent(src).includes("<path"), "the QR image carries the SVG");

      await page.click("#recv-remote-start");
      await waitText(page, "#recv-remote-start", "Opening remote link");
      assert.equal(await page.$eval("#recv-remote-start", (b) => b.disabled), true, "busy while the tunnel starts");
      await waitText(page, "#recv-remote-error", "cloudflared not found - remote link is unavailable in this install");

      await page.evaluate(() => { window.__fake.phone_tunnel_start = () => ({ ok: true, url: "https://calm-river.trycloudflare.com/?k=abc" }); });
      await page.click("#recv-remote-start");
      await waitText(page, "#recv-remote-url", "https://calm-river.trycloudflare.com/?k=abc");
      assert.equal(await page.$("#recv-remote-error"), null, "the earlier error is gone");
      await page.click("#recv-remote-stop");
      await waitFor(() => page.$("#recv-remote-start"), 3000, "remote link closed");
      assert.equal((await calls(page, "phone_tunnel_stop")).length, 1);

      await emit(page, "phone_off");
      await waitFor(async () => !(await page.$("#recv-phone-url")), 3000, "phone card off");
    });
  });

  test("the phone panel says local uploads are unencrypted, and a new phone link replaces both links", async () => {
    await withPage({ setup: `{delays: {new_phone_link: 300}}` }, async (page) => {
      await startListening(page);
      await emit(page, "phone_ready", { url: "http://192.168.1.20:8770/?k=abc&v=1.2.0", qr: QR });
      await waitText(page, "#recv-phone-plain", "Local-network uploads are not encrypted");
      await waitText(page, "#recv-phone-secure", "Encrypted upload (via Internet)");
      assert.match(await text(page, "#recv-phone-secure"), /tunnel provider .*terminates TLS/);

      await page.click("#recv-remote-start");
      await waitText(page, "#recv-remote-url", "https://calm-river-1234.trycloudflare.com/?k=abc");
      const qrNew = "<svg xmlns='http://www.w3.org/2000/svg'><path d='M9 9h1v1H9z'/></svg>";
      await page.evaluate((qr) => {
        window.__fake.new_phone_link = () => ({ ok: true, url: "http://192.168.1.20:8770/?k=fresh&v=1.2.0", qr,
                                                remote: "https://calm-river-1234.trycloudflare.com/?k=fresh" });
      }, qrNew);
      await page.click("#recv-phone-new");
      assert.equal(await page.$eval("#recv-phone-new", (b) => b.disabled), true, "one replacement at a time");
      await waitText(page, "#recv-phone-url", "http://192.168.1.20:8770/?k=fresh&v=1.2.0");
      await waitText(page, "#recv-remote-url", "https://calm-river-1234.trycloudflare.com/?k=fresh");
      assert.ok(decodeURIComponent(await page.$eval("#recv-qr img", (img) => img.getAttribute("src"))).includes("M9 9h1v1H9z"),
        "the QR code shows the new link");
      await waitText(page, "#toast", "the old link no longer works");
      assert.equal((await calls(page, "new_phone_link")).length, 1);
      assert.equal(await page.$eval("#recv-phone-new", (b) => b.disabled), false);

      // A key that could not be stored still replaces the link, and says so.
      const warning = "The new phone link could not be saved: it works until Vantelo closes";
      await page.evaluate((w) => { window.__fake.new_phone_link = () => ({ ok: true, url: "http://192.168.1.20:8770/?k=third&v=1.2.0", qr: "", warning: w }); }, warning);
      await page.click("#recv-phone-new");
      await waitText(page, "#recv-phone-url", "http://192.168.1.20:8770/?k=third&v=1.2.0");
      await waitText(page, "#toast", warning);
      assert.equal(await page.$("#recv-remote-url"), null, "a remote link the answer leaves out is shown closed");
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "receive-phone-new-link.png") });
    });
  });

  test("a QR text that failed to render leaves the address to type", async () => {
    await withPage({}, async (page) => {
      await startListening(page);
      await emit(page, "phone_ready", { url: "http://192.168.1.20:8770/?k=abc", qr: "" });
      await waitText(page, "#recv-qr", "type the address");
    });
  });

  test("incoming transfers and phone uploads each get a progress line", async () => {
    await withPage({}, async (page) => {
      await startListening(page);
      await emit(page, "recv_progress", { name: "Photos · 12 dosya", done: 0, size: 73400320, speed: 0, pct: 0, eta: null });
      await emit(page, "recv_progress", { name: "Photos › a/IMG_1.jpg", done: 36700160, size: 73400320, speed: 10485760, pct: 50, eta: 3.5 });
      await emit(page, "recv_progress", { name: "notes.txt", done: 10, size: 100, speed: 5, pct: 10, eta: 18 });
      await emit(page, "phone_progress", { name: "IMG_9.HEIC", done: 262144, size: 1048576 });
      await waitFor(async () => (await page.$$("#recv-transfers .transfer")).length === 3, 3000, "three lines");
      const photos = await page.$$eval("#recv-transfers .transfer", (els) => els.map((e) => e.innerText));
      const line = photos.find((t) => t.startsWith("Photos"));
      assert.match(line, /a\/IMG_1\.jpg/);
      assert.match(line, /50%/);
      assert.match(line, /10\.0 MB\/s/);
      assert.match(line, /4 s left/);
      assert.ok(photos.some((t) => t.includes("IMG_9.HEIC") && t.includes("Phone") && t.includes("25%")));
      assert.equal(await text(page, "#badge-receive"), "3");

      // The finished folder was saved under a free name; the line still completes.
      await emit(page, "recv_done", { name: "Photos (1)", size: 73400320 });
      await emit(page, "phone_error", { name: "IMG_9.HEIC", error: "baglanti yarida kesildi" });
      await waitFor(async () => (await page.$$("#recv-transfers .transfer[data-state='done']")).length === 1, 3000, "one done");
      const done = await page.$eval("#recv-transfers .transfer[data-state='done']", (e) => e.innerText);
      assert.match(done, /Received as Photos \(1\)/);
      const failed = await page.$eval("#recv-transfers .transfer[data-state='error']", (e) => e.innerText);
      assert.match(failed, /baglanti yarida kesildi/);
      assert.equal(await text(page, "#badge-receive"), "1", "only notes.txt still runs");
    });
  });
});

describe("receive endings", () => {
  test("a receive ends completed with Open and Show in folder, failed with its reason, cancelled by its button, or declined", async () => {
    await withPage({}, async (page) => {
      await startListening(page);
      const line = (name) => page.$$eval("#recv-transfers .transfer", (els, n) =>
        els.map((e) => ({ state: e.dataset.state, text: e.innerText })).find((l) => l.text.startsWith(n)), name);
      await emit(page, "recv_progress", { name: "Holiday · 40 dosya", done: 1048576, size: 52428800, speed: 1048576, pct: 2, eta: 49, id: 7 });
      await emit(page, "recv_progress", { name: "report.pdf", done: 1024, size: 5242880, speed: 1024, pct: 0, eta: 60, id: 8 });
      await emit(page, "recv_progress", { name: "clip.mov", done: 4096, size: 8388608, speed: 4096, pct: 0, eta: 90, id: 9 });
      await waitFor(async () => (await page.$$("#recv-transfers [data-action='cancel']:not([hidden])")).length === 3, 3000, "a Cancel on each running line");

      await page.click("#recv-transfers [aria-label='Cancel Holiday']");
      await waitFor(async () => (await calls(page, "cancel_transfer")).length === 1, 3000, "cancel asked for");
      assert.deepEqual((await calls(page, "cancel_transfer"))[0], [7]);
      await emit(page, "recv_end", { id: 7, name: "Holiday · 40 dosya", state: "cancelled", msg: "Cancelled — what arrived is kept, and sending it again resumes" });
      await emit(page, "recv_done", { id: 8, name: "report (1).pdf", size: 5242880, path: "/home/ada/Downloads/report (1).pdf" });
      await emit(page, "recv_end", { id: 9, name: "clip.mov", state: "error", msg: "Transfer interrupted (partial kept — resumable)" });
      await emit(page, "recv_end", { name: "song.mp3", state: "declined", msg: "Declined" });
      // A late progress event of the cancelled transfer does not bring its line back.
      await emit(page, "recv_progress", { name: "Holiday › a.jpg", done: 2097152, size: 52428800, speed: 1, pct: 4, eta: 1, id: 7 });
      await waitFor(async () => (await line("song.mp3")) !== undefined, 3000, "declined line");

      assert.equal((await line("Holiday")).state, "cancelled");
      assert.match((await line("Holiday")).text, /what arrived is kept/);
      assert.equal((await line("report.pdf")).state, "done");
      assert.match((await line("report.pdf")).text, /Received as report \(1\)\.pdf/);
      assert.equal((await line("clip.mov")).state, "error");
      assert.match((await line("clip.mov")).text, /partial kept/);
      assert.equal((await line("song.mp3")).state, "declined");
      assert.equal((await page.$$("#recv-transfers [data-action='cancel']:not([hidden])")).length, 0, "nothing left to cancel");
      assert.equal(await text(page, "#badge-receive"), "", "nothing runs");

      const done = "#recv-transfers .transfer[data-state='done']";
      await page.click(`${done} [data-action='open']`);
      await page.click(`${done} [data-action='reveal']`);
      assert.deepEqual((await calls(page, "open_path"))[0], ["/home/ada/Downloads/report (1).pdf"]);
      assert.deepEqual((await calls(page, "reveal_path"))[0], ["/home/ada/Downloads/report (1).pdf"]);
      assert.equal((await page.$$(`#recv-transfers .transfer:not([data-state='done']) [data-action='open']:not([hidden])`)).length, 0);
      assert.deepEqual(await strayText(page), []);
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "receive-endings.png") });
    });
  });
});

describe("accept dialog", () => {
  test("offers are asked one at a time; the not-enough-space warning shows; answers go back by rid", async () => {
    await withPage({}, async (page) => {
      await emit(page, "incoming", { rid: "1700000000.5-11", peer: "192.168.1.31:50122", name: "Photos · 12 dosya", size: 73400320,
                                    size_h: "70.0 MB", free_h: "20.0 MB", fits: false, is_folder: true });
      await emit(page, "incoming", { rid: "1700000001.5-12", peer: "192.168.1.32:50200", name: "song.mp3", size: 4096,
                                    size_h: "4.0 KB", free_h: "120.0 GB", fits: true, is_folder: false });
      await page.waitForSelector(".dialog .dialog-warn");
      assert.match(await text(page, ".dialog .dialog-warn"), /Not enough free space: this needs 70\.0 MB but only 20\.0 MB is free/);
      assert.equal(await text(page, ".dialog .offer-name"), "Photos · 12 dosya");
      assert.equal(await page.evaluate(() => document.activeElement.dataset.answer), "decline", "a prompt that cannot fit focuses Decline");
      assert.equal(await page.$$eval(".dialog", (d) => d.length), 1, "one dialog at a time");
      assert.equal(await text(page, "#badge-receive"), "2");
      await page.click("[data-answer='decline']");

      await waitText(page, ".dialog .offer-name", "song.mp3");
      assert.equal(await page.$(".dialog .dialog-warn"), null);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.answer), "accept");
      await page.keyboard.press("Enter");
      await waitFor(async () => (await calls(page, "answer_incoming")).length === 2, 3000, "two answers");
      assert.deepEqual(await calls(page, "answer_incoming"), [["1700000000.5-11", false], ["1700000001.5-12", true]]);
      assert.equal(await page.$(".dialog"), null);

      await emit(page, "incoming", { rid: "r3", peer: "p", name: "x", size: 1, size_h: "1 B", free_h: "1 GB", fits: true, is_folder: false });
      await page.waitForSelector(".dialog");
      await page.keyboard.press("Escape");
      await waitFor(async () => (await calls(page, "answer_incoming")).length === 3, 3000, "escape answers");
      assert.deepEqual((await calls(page, "answer_incoming"))[2], ["r3", false], "Escape declines");
    });
  });
});

describe("send screen", () => {
  const LINK = "🔴 Vantelo connection link\\nBu linki programda 'Gonder' ekraninda 'Panodan Yapistir' ile kullan:\\n\\n🔗 vantelo://10.0.0.5:51999/7788\\n";

  test("paste from clipboard fills address, port and PIN; a clipboard without details says so", async () => {
    await withPage({ setup: `{clipboard: "${LINK}"}` }, async (page) => {
      await page.click("#tab-send");
      await page.click("#send-paste");
      await waitText(page, "#send-target-status", "Filled in address, port, PIN");
      assert.deepEqual(await page.$$eval("#send-ip, #send-port, #send-pin", (els) => els.map((e) => e.value)), ["10.0.0.5", "51999", "7788"]);
      await page.evaluate(() => { window.__fakeState.clipboard = "hello"; });
      await page.click("#send-paste");
      await waitText(page, "#send-target-status", "No connection details found");
      await page.evaluate(() => { window.__fakeState.clipboard = ""; });
      await page.click("#send-paste");
      await waitText(page, "#send-target-status", "The clipboard holds no text");
    });
  });

  test("dropped and picked items are listed and each send gets its own line through its states", async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => window.__dropFile("/home/ada/Photos"));
      await waitFor(async () => (await page.$$("#send-items .item")).length === 1, 3000, "dropped item");
      assert.equal(await text(page, "#view-title"), "Send", "a drop shows the Send screen");
      assert.match(await text(page, "#send-items"), /Photos.*70\.0 MB · 12 files/);
      await page.click("#send-pick-files");
      await waitFor(async () => (await page.$$("#send-items .item")).length === 2, 3000, "picked file");
      assert.equal(await page.$eval("#send-go", (b) => b.disabled), true, "no target yet");

      await page.type("#send-ip", "192.168.1.31");
      await page.type("#send-pin", "1234");
      assert.equal(await text(page, "#send-go"), "Send 2 items");
      await page.click("#send-go");
      await waitFor(async () => (await calls(page, "send_file")).length === 2, 3000, "two sends");
      assert.deepEqual(await calls(page, "send_file"), [
        ["/home/ada/Photos", "192.168.1.31", 51888, "1234"], ["/home/ada/report.pdf", "192.168.1.31", 51888, "1234"]]);
      assert.equal((await page.$$("#send-items .item")).length, 0, "sent items leave the list");

      await emit(page, "send_status", { state: "connecting", msg: "Connecting to 192.168.1.31:51888…" });
      await emit(page, "send_status", { state: "connecting", msg: "Connecting to 192.168.1.31:51888…" });
      await emit(page, "send_status", { state: "waiting", msg: "Waiting for the other side to accept…" });
      await emit(page, "send_status", { state: "waiting", msg: "Waiting for the other side to accept…" });
      await emit(page, "send_progress", { name: "Photos · 12 dosya", done: 0, size: 73400320, speed: 0, pct: 0, eta: null });
      await emit(page, "send_progress", { name: "Photos › DSC_0001.jpg", done: 7340032, size: 73400320, speed: 2097152, pct: 10, eta: 31.5 });
      await emit(page, "send_status", { state: "rejected", msg: "Receiver declined" });
      await waitFor(async () => (await page.$$("#send-transfers .transfer[data-state='rejected']")).length === 1, 3000, "rejected line");
      const lines = await page.$$eval("#send-transfers .transfer", (els) => els.map((e) => [e.dataset.state, e.innerText]));
      const photos = lines.find(([, t]) => t.startsWith("Photos"));
      const report = lines.find(([, t]) => t.startsWith("report.pdf"));
      assert.equal(photos[0], "active");
      assert.match(photos[1], /10%.*2\.0 MB\/s.*32 s left/s);
      assert.equal(report[0], "rejected", "the refusal belongs to the send still waiting");
      assert.match(report[1], /Receiver declined/);
      assert.equal(await text(page, "#send-status"), "Receiver declined");

      await emit(page, "send_progress", { name: "Photos › DSC_0012.jpg", done: 73400320, size: 73400320, speed: 2097152, pct: 100, eta: 0 });
      await emit(page, "send_status", { state: "done", msg: "Transfer complete" });
      await emit(page, "send_done", { name: "Photos" });
      await waitFor(async () => (await page.$$("#send-transfers .transfer[data-state='done']")).length === 1, 3000, "done line");
      assert.match(await text(page, "#send-transfers .transfer[data-state='done']"), /100%.*Transfer complete/s);
      assert.equal(await page.$eval("#badge-send", (b) => b.hidden), true, "no send runs any more");
    });
  });

  test("statuses carrying the send's id and name reach their own line, whatever their order", async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => {
        let next = 0;
        window.__fake.send_file = () => ({ ok: true, id: ++next });
      });
      await page.evaluate(() => window.__dropFile("/home/ada/Photos"));
      await page.evaluate(() => window.__dropFile("/home/ada/report.pdf"));
      await waitFor(async () => (await page.$$("#send-items .item")).length === 2, 3000, "two items");
      await page.type("#send-ip", "192.168.1.31");
      await page.type("#send-pin", "1234");
      await page.click("#send-go");
      await waitFor(async () => (await calls(page, "send_file")).length === 2, 3000, "two sends");
      for (const [id, name] of [[1, "Photos"], [2, "report.pdf"]]) {
        await emit(page, "send_status", { state: "connecting", msg: "Connecting…", id, name });
        await emit(page, "send_status", { state: "waiting", msg: "Waiting for the other side to accept…", id, name });
      }
      // The receiver answers the second offer first, and refuses it; then the first one goes through.
      await emit(page, "send_status", { state: "rejected", msg: "Receiver declined", id: 2, name: "report.pdf" });
      await emit(page, "send_progress", { name: "Photos · 12 dosya", done: 73400320, size: 73400320, speed: 1, pct: 100, eta: 0 });
      await emit(page, "send_status", { state: "done", msg: "Transfer complete", id: 1, name: "Photos" });
      await waitFor(async () => (await page.$$("#send-transfers .transfer[data-state='done']")).length === 1, 3000, "done line");
      const lines = await page.$$eval("#send-transfers .transfer", (els) => els.map((e) => [e.dataset.state, e.innerText]));
      assert.equal(lines.find(([, t]) => t.startsWith("Photos"))[0], "done");
      assert.equal(lines.find(([, t]) => t.startsWith("report.pdf"))[0], "rejected");
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "send-two-sends.png") });
    });
  });

  test("two sends run at once, each with its own Cancel; a cancelled one says so and the other goes on", async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => {
        let next = 0;
        window.__fake.send_file = () => ({ ok: true, id: ++next });
      });
      await page.evaluate(() => window.__dropFile("/home/ada/Photos"));
      await page.evaluate(() => window.__dropFile("/home/ada/video.mov"));
      await waitFor(async () => (await page.$$("#send-items .item")).length === 2, 3000, "two items");
      await page.type("#send-ip", "192.168.1.31");
      await page.type("#send-pin", "1234");
      await page.click("#send-go");
      await waitFor(async () => (await calls(page, "send_file")).length === 2, 3000, "two sends");
      await emit(page, "send_progress", { name: "Photos › DSC_0001.jpg", done: 7340032, size: 73400320, speed: 2097152, pct: 10, eta: 31.5, id: 1 });
      await emit(page, "send_progress", { name: "video.mov", done: 268435456, size: 1073741824, speed: 52428800, pct: 25, eta: 15.4, id: 2 });
      await waitFor(async () => (await page.$$("#send-transfers [data-action='cancel']:not([hidden])")).length === 2, 3000, "two Cancels");
      assert.equal(await text(page, "#badge-send"), "2");
      assert.deepEqual(await strayText(page), []);
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "send-two-running.png") });

      await page.click("#send-transfers [aria-label='Cancel video.mov']");
      await waitFor(async () => (await calls(page, "cancel_transfer")).length === 1, 3000, "cancel asked for");
      assert.deepEqual((await calls(page, "cancel_transfer"))[0], [2]);
      await emit(page, "send_status", { state: "cancelled", msg: "Cancelled — the receiver keeps what arrived, and sending it again resumes", id: 2, name: "video.mov" });
      await waitFor(async () => (await page.$$("#send-transfers .transfer[data-state='cancelled']")).length === 1, 3000, "cancelled line");
      const lines = await page.$$eval("#send-transfers .transfer", (els) => els.map((e) => [e.dataset.state, e.innerText]));
      assert.equal(lines.find(([, t]) => t.startsWith("video.mov"))[0], "cancelled");
      assert.equal(lines.find(([, t]) => t.startsWith("Photos"))[0], "active");
      assert.equal(await text(page, "#badge-send"), "1");
      assert.deepEqual(await strayText(page), []);
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "send-cancelled.png") });
    });
  });

  test("a failed send shows the sender's message, such as a wrong PIN", async () => {
    await withPage({}, async (page) => {
      // The backend's first events can reach the page before send_file's own answer does.
      await page.evaluate(() => {
        window.__fake.send_file = () => {
          window.__qpOn({ event: "send_status", payload: { state: "connecting", msg: "Connecting to 10.0.0.9:51888…" } });
          window.__qpOn({ event: "send_status", payload: { state: "waiting", msg: "Waiting for the other side to accept…" } });
          return { ok: true };
        };
      });
      await page.evaluate(() => window.__dropFile("/home/ada/report.pdf"));
      await page.type("#send-ip", "10.0.0.9");
      await page.type("#send-pin", "0000");
      await page.click("#send-go");
      await emit(page, "send_status", { state: "rejected", msg: "Wrong PIN" });
      await waitText(page, "#send-transfers .transfer[data-state='rejected']", "Wrong PIN");
      await page.evaluate(() => { window.__fake.send_file = () => ({ ok: false, error: "File/folder not found" }); });
      await page.evaluate(() => window.__dropFile("/home/ada/gone.txt"));
      await page.click("#send-go");
      await waitText(page, "#send-status", "File/folder not found");
    });
  });
});

describe("encryption", () => {
  async function startSends(page, names) {
    await page.evaluate(() => {
      let next = 0;
      window.__fake.send_file = () => ({ ok: true, id: ++next });
    });
    for (const name of names) await page.evaluate((p) => window.__dropFile(p), `/home/ada/${name}`);
    await waitFor(async () => (await page.$$("#send-items .item")).length === names.length, 3000, "items");
    await page.type("#send-ip", "192.168.1.31");
    await page.type("#send-pin", "1234");
    await page.click("#send-go");
    await waitFor(async () => (await calls(page, "send_file")).length === names.length, 3000, "sends");
  }
  const lineOf = (page, name) => page.$$eval("#send-transfers .transfer", (els, n) =>
    els.map((e) => ({ state: e.dataset.state, text: e.innerText, sec: e.querySelector(".transfer-sec") }))
      .map((l) => ({ ...l, sec: l.sec && !l.sec.hidden ? l.sec.dataset.secure : null })).find((l) => l.text.startsWith(n)), name);

  test("a send shows Securing…, then the lock or the warning stays on its line through progress and the end", async () => {
    await withPage({}, async (page) => {
      await startSends(page, ["Photos", "report.pdf"]);
      await emit(page, "send_status", { state: "connecting", msg: "Connecting…", id: 1, name: "Photos" });
      await emit(page, "send_status", { state: "securing", msg: "Securing…", id: 1, name: "Photos" });
      await waitText(page, "#send-status", "Securing…");
      // The status and the send's line are redrawn in separate frames.
      await waitFor(async () => (await lineOf(page, "Photos")) !== undefined, 3000, "the send's line");
      assert.equal((await lineOf(page, "Photos")).sec, null, "no mark before the mode is known");
      await emit(page, "send_status", { state: "secure", secure: true, msg: "🔒 Secure connection (PIN verified)", id: 1, name: "Photos" });
      await emit(page, "send_status", { state: "plain", secure: false, msg: "⚠ Unencrypted transfer", id: 2, name: "report.pdf" });
      await waitFor(async () => (await lineOf(page, "report.pdf")).state === "plain", 3000, "plain line");
      assert.equal(await page.$eval("#send-status", (e) => e.dataset.tone), "warn");
      assert.match((await lineOf(page, "Photos")).text, /🔒 Secure connection \(PIN verified\)/);
      await emit(page, "send_status", { state: "waiting", secure: true, msg: "Waiting for the other side to accept…", id: 1, name: "Photos" });
      await emit(page, "send_progress", { name: "Photos › a.jpg", done: 7340032, size: 73400320, speed: 2097152, pct: 10, eta: 31.5, id: 1 });
      await waitFor(async () => (await lineOf(page, "Photos")).state === "active", 3000, "progress");
      const photos = await lineOf(page, "Photos");
      assert.equal(photos.sec, "true");
      assert.match(photos.text, /🔒 Encrypted/);
      const report = await lineOf(page, "report.pdf");
      assert.equal(report.sec, "false");
      assert.match(report.text, /⚠ Unencrypted/);
      assert.equal(await text(page, "#badge-send"), "2", "both sends still run");
      await emit(page, "send_status", { state: "done", secure: true, msg: "Transfer complete", id: 1, name: "Photos" });
      await waitFor(async () => (await lineOf(page, "Photos")).state === "done", 3000, "done");
      assert.equal((await lineOf(page, "Photos")).sec, "true");
      assert.deepEqual(await strayText(page), []);
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "send-secure-and-plain.png") });
    });
  });

  test("a receiver that cannot encrypt is asked about: Cancel is the default, only Send unencrypted answers yes", async () => {
    const question = "This receiver does not support encryption. Send unencrypted?";
    await withPage({}, async (page) => {
      await startSends(page, ["a.txt", "b.txt", "c.txt", "d.txt"]);
      const ask = (id) => emit(page, "send_status", { state: "plain_peer", secure: false, msg: question, id, name: `${"abcd"[id - 1]}.txt` });
      const answers = () => calls(page, "answer_plain");
      // [how the user answers, what reaches the engine]
      const cases = [
        [async () => page.keyboard.press("Enter"), false],
        [async () => page.keyboard.press("Escape"), false],
        [async () => page.click("[data-answer='plain']"), true],
      ];
      for (const [i, [how, ok]] of cases.entries()) {
        await ask(i + 1);
        await page.waitForSelector(".dialog .plain-question");
        assert.equal(await text(page, ".dialog .plain-question"), question);
        assert.equal(await page.evaluate(() => document.activeElement.dataset.answer), "cancel", "Cancel holds the focus");
        await how();
        await waitFor(async () => (await answers()).length === i + 1, 3000, `answer ${i + 1}`);
        assert.deepEqual((await answers())[i], [i + 1, ok]);
        assert.equal(await page.$(".dialog"), null);
      }
      assert.equal(await text(page, "#send-status"), question);
      // The same question twice opens one dialog; a send that ends meanwhile takes its question away unanswered.
      await ask(4);
      await ask(4);
      await page.waitForSelector(".dialog");
      assert.equal(await page.$$eval(".dialog", (d) => d.length), 1);
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "send-plain-question.png") });
      await emit(page, "send_status", { state: "cancelled", msg: "Cancelled: nothing was sent", id: 4, name: "d.txt" });
      await waitFor(async () => !(await page.$(".dialog")), 3000, "question withdrawn");
      assert.equal((await answers()).length, 3, "no answer for the ended send");
      // The dialog and the send's line are redrawn in separate frames.
      await waitFor(async () => (await lineOf(page, "d.txt")).state === "cancelled", 3000, "the line shows the cancel");
    });
  });

  test("the accept prompt shows the lock for an encrypted sender and the warning for a plain one", async () => {
    const cases = [
      [true, ".dialog-secure", /sender proved the PIN/],
      [false, ".dialog-plain", /^Unencrypted sender \(older version\): the PIN and files crossed the network in plain text$/],
    ];
    await withPage({}, async (page) => {
      for (const [secure, selector, words] of cases) {
        await emit(page, "incoming", { rid: `r-${secure}`, peer: "192.168.1.31:50122", name: "report.pdf", size: 1048576,
                                      size_h: "1.0 MB", free_h: "20.0 GB", fits: true, is_folder: false, secure });
        await page.waitForSelector(`.dialog ${selector}`);
        assert.match(await text(page, `.dialog ${selector}`), words);
        assert.equal((await page.$$(".dialog .dialog-secure, .dialog .dialog-plain")).length, 1, "one line, never both");
        assert.deepEqual(await strayText(page), []);
        await settled(page);
        await page.screenshot({ path: path.join(outputDir("desktop-page"), `accept-dialog-secure-${secure}.png`) });
        await page.click("[data-answer='decline']");
        await waitFor(async () => !(await page.$(".dialog")), 3000, "dialog closed");
      }
    });
  });

  test("history and library rows show a lock when encrypted and a warning sign otherwise, older records included", async () => {
    await withPage({ setup: `{history: ${HISTORY}}` }, async (page) => {
      await page.click("#tab-history");
      await waitFor(async () => (await page.$$(".hist-row")).length === 4, 3000, "history rows");
      const marks = (sel) => page.$$eval(sel, (els) => els.map((e) => [e.querySelector(".item-name").textContent,
        e.querySelector(".sec").dataset.secure, e.querySelector(".sec").getAttribute("aria-label")]));
      assert.deepEqual(await marks(".hist-row"), [
        ["Photos", "true", "Encrypted"], ["report.pdf", "false", "Not encrypted"],
        ["video.mov", "true", "Encrypted"], ["IMG_2231.HEIC", "false", "Not encrypted"]]);
      await page.click("#tab-library");
      await waitFor(async () => (await page.$$(".lib-card")).length === 3, 3000, "library cards");
      assert.deepEqual(await marks(".lib-card"), [
        ["Photos", "true", "Encrypted"], ["report.pdf", "false", "Not encrypted"], ["IMG_2231.HEIC", "false", "Not encrypted"]]);
    });
  });

  test("the two switches show the stored settings, save both together and fall back when saving fails", async () => {
    const setup = `{answers: {get_security: () => ({require_encryption: true, never_send_plain: false})}}`;
    await withPage({ setup }, async (page) => {
      await page.click("#tab-settings");
      const checked = () => page.$$eval("#settings-require-encryption, #settings-never-plain", (els) => els.map((e) => e.checked));
      await waitFor(async () => (await checked())[0] === true, 3000, "stored settings shown");
      assert.deepEqual(await checked(), [true, false]);
      await page.click("#settings-never-plain");
      await waitFor(async () => (await calls(page, "set_security")).length === 1, 3000, "saved");
      assert.deepEqual(await calls(page, "set_security"), [[{ require_encryption: true, never_send_plain: true }]]);
      assert.deepEqual(await checked(), [true, true]);
      assert.match(await page.$eval("#settings-security", (e) => e.innerText), /Require encryption[\s\S]*Encryption required[\s\S]*Never send unencrypted/);
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "settings-encryption.png") });

      await page.evaluate(() => { window.__fake.set_security = () => null; });
      await page.click("#settings-require-encryption");
      await waitText(page, "#toast", "could not be saved");
      assert.deepEqual(await checked(), [true, true], "the switch shows what is stored");
    });
  });

  test("an encrypted link is marked; after too many wrong PINs, New PIN listens again with a fresh PIN", async () => {
    // get_boot makes a new PIN each time; the first one it offers here is the retired PIN again.
    const setup = `{answers: {get_boot: (() => { const pins = ["4821", "4821", "7305"]; return () => ({version: "1.2.0", logged_in: false, user: null,
      local_ip: "192.168.1.20", default_folder: "/home/ada/Downloads", default_port: 51888, pin: pins.shift() || "9999", hostname: "ada-laptop"}); })()}}`;
    await withPage({ setup }, async (page) => {
      await startListening(page);
      await waitText(page, "#recv-encrypted", "🔒 Encrypted connections");
      const msg = "Too many wrong PINs: this PIN no longer works — choose a new one";
      await emit(page, "pin_retired", { msg });
      await waitText(page, "#recv-pin-retired", msg);
      await page.screenshot({ path: path.join(outputDir("desktop-page"), "receive-pin-retired.png") });
      await page.click("#recv-retired-new-pin");
      await waitFor(async () => (await calls(page, "start_listening")).length === 2, 3000, "listening again");
      assert.deepEqual((await calls(page, "start_listening"))[1], ["/home/ada/Downloads", "7305", 51888]);
      assert.equal((await calls(page, "stop_listening")).length, 1);
      await waitText(page, "#recv-pin-value", "7305");
      assert.match(await page.$eval("#recv-conn-text", (e) => e.value), /vantelo:\/\/192\.168\.1\.20:51888\/7305\?e=1/);
      assert.equal(await page.$eval("#recv-pin-retired", (e) => e.hidden), true, "the notice is gone");
      assert.equal(await text(page, "#recv-start"), "Stop Listening");
    });
    // A link without the mark (a receiver that does not encrypt) makes no such claim; a notice
    // that arrives while not listening is ignored.
    const plain = `{answers: {conn_text: (ip, port, pin) => "🔗 vantelo://" + ip + ":" + port + "/" + pin}}`;
    await withPage({ setup: plain }, async (page) => {
      await emit(page, "pin_retired", { msg: "Too many wrong PINs: this PIN no longer works — choose a new one" });
      await startListening(page);
      await page.waitForSelector("#recv-conn-text");
      assert.equal(await page.$("#recv-encrypted"), null);
      assert.equal(await page.$eval("#recv-pin-retired", (e) => e.hidden), true);
    });
  });
});

describe("history and library", () => {
  test("entries, statistics, filters, open and reveal, the missing mark and clearing", async () => {
    await withPage({ setup: `{history: ${HISTORY}}` }, async (page) => {
      await page.click("#tab-history");
      await waitFor(async () => (await page.$$(".hist-row")).length === 4, 3000, "history rows");
      const stats = await page.$$eval("#hist-stats .value", (els) => els.map((e) => e.textContent));
      assert.deepEqual(stats.slice(0, 3), ["1", "2", "1"]);
      const rows = await page.$$eval(".hist-row", (els) => els.map((e) => e.innerText.replace(/\s+/g, " ")));
      assert.match(rows[0], /Photos from 192\.168\.1\.31 · 12 files Received 70\.0 MB 2 min ago/);
      assert.match(rows[2], /video\.mov to 10\.0\.0\.5 Failed 1\.0 GB/);
      assert.match(rows[3], /from phone · Wedding/);
      await page.click("[data-filter='failed']");
      assert.equal((await page.$$(".hist-row")).length, 1);
      await page.click("[data-filter='all']");

      await page.click(".hist-row [aria-label='Open Photos']");
      await page.click(".hist-row [aria-label='Show Photos in its folder']");
      await waitFor(async () => (await calls(page, "reveal_path")).length === 1, 3000, "reveal");
      assert.deepEqual(await calls(page, "open_path"), [["/home/ada/Downloads/Photos"]]);
      assert.deepEqual(await calls(page, "reveal_path"), [["/home/ada/Downloads/Photos"]]);

      await page.click("#tab-library");
      await waitFor(async () => (await page.$$(".lib-card")).length === 3, 3000, "library cards");
      const missing = await page.$eval(".lib-card[data-exists='false']", (e) => e.innerText);
      assert.match(missing, /IMG_2231\.HEIC[\s\S]*No longer on disk/);
      assert.equal(await page.$eval(".lib-card[data-exists='false'] [aria-label^='Open']", (b) => b.disabled), true);
      await page.type("#lib-search", "report");
      assert.equal((await page.$$(".lib-card")).length, 1);

      await page.click("#tab-history");
      await page.click("#hist-clear");
      await page.click("[data-answer='clear']");
      await emit(page, "history_changed");
      await waitFor(async () => (await page.$$(".hist-row")).length === 0, 3000, "history cleared");
      assert.match(await text(page, "#hist-list"), /No transfers yet/);
      assert.equal((await calls(page, "clear_history")).length, 1);
    });
  });
});

describe("account", () => {
  test("e-mail sign-in failure shows the service's message; success shows the user and the online state", async () => {
    await withPage({}, async (page) => {
      await page.click("#account-signin");
      await page.type("#signin-email", "ada@example.com");
      await page.type("#signin-password", "wrong");
      await page.click("#signin-submit");
      await waitText(page, "#signin-error", "E-posta veya sifre hatali");
      assert.deepEqual(await calls(page, "login"), [["ada@example.com", "wrong"]]);

      await page.evaluate(() => {
        window.__fake.login = () => ({ success: true, token: "t", user: { id: 7, email: "ada@example.com", first_name: "Ada", last_name: "Lovelace" } });
      });
      await page.click("#signin-submit");
      await waitText(page, "#account-name", "Ada Lovelace");
      assert.equal(await page.$(".dialog"), null);
      assert.equal(await page.$eval("#account-avatar", (a) => a.dataset.online), "unknown");
      await emit(page, "online", true);
      await waitFor(async () => (await page.$eval("#account-avatar", (a) => a.dataset.online)) === "true", 3000, "online");
      assert.match(await text(page, "#account-state"), /Online/);
      await emit(page, "online", false);
      await waitText(page, "#account-state", "Offline");

      await page.click("#account-signout");
      await page.waitForSelector("#account-signin");
      assert.equal((await calls(page, "logout")).length, 1);
    });
  });

  test("browser sign-in waits for the auth event; a boot record shows the user at once", async () => {
    await withPage({}, async (page) => {
      await page.click("#account-signin");
      await page.click("#signin-browser");
      await page.waitForSelector("#signin-waiting:not([hidden])");
      await emit(page, "auth", { logged_in: true, user: { id: "9", email: "grace@example.com", first_name: "Grace", last_name: "", avatar_url: "" } });
      await waitText(page, "#account-name", "Grace");
      assert.equal(await page.$(".dialog"), null, "the dialog closes by itself");
    });
    await withPage({ setup: `{answers: {google_login: () => ({ok: false, error: "Address already in use"})}}` }, async (page) => {
      await page.click("#account-signin");
      await page.click("#signin-browser");
      await waitText(page, "#signin-error", "Address already in use");
    });
    const boot = `{answers: {get_boot: () => ({version: "1.2.0", logged_in: true, user: {id: 3, email: "lin@example.com", first_name: "Lin", last_name: "Park"}, local_ip: "10.0.0.2", default_folder: "/tmp", default_port: 51888, pin: "1111", hostname: "h"})}}`;
    await withPage({ setup: boot }, async (page) => {
      await waitText(page, "#account-name", "Lin Park");
    });
  });
});

describe("settings", () => {
  const cases = [
    [{ running: true, port: 8771, panel: "never", seen_ago: null }, "never", "Waiting for the panel"],
    [{ running: true, port: 8771, panel: "connected", seen_ago: 3 }, "connected", "Panel connected"],
    [{ running: true, port: 8771, panel: "idle", seen_ago: 20 }, "idle", "Last contact 20 s ago"],
    [{ running: false, port: 8771, panel: "off" }, "off", "Bridge is off"],
  ];
  test("the editor bridge status is polled and shown in each of its states", async () => {
    await withPage({}, async (page) => {
      await page.click("#tab-settings");
      for (const [status, panel, words] of cases) {
        await page.evaluate((s) => { window.__fake.premiere_status = () => s; }, status);
        await waitFor(async () => (await page.$eval(".bridge-state", (e) => e.dataset.panel)) === panel, 6000, `bridge ${panel}`);
        assert.match(await text(page, "#bridge-status"), new RegExp(words));
      }
      const polls = (await calls(page, "premiere_status")).length;
      await page.click("#tab-send");
      const stopped = (await calls(page, "premiere_status")).length;
      await new Promise((r) => setTimeout(r, 3500));
      assert.equal((await calls(page, "premiere_status")).length, stopped, "no polling away from Settings");
      assert.ok(polls >= 4);
      await page.click("#tab-settings");
      assert.match(await text(page, "#settings-machine"), /ada-laptop[\s\S]*192\.168\.1\.20[\s\S]*2f6c1f3e/);
    });
  });
});

describe("notices, log, keyboard and start view", () => {
  test("update and announcement notices open site links and stay dismissed", async () => {
    await withPage({}, async (page) => {
      await emit(page, "update_available", { version: "1.3.0", url: "https://www.vantelo.example/pages/downloads.html" });
      await emit(page, "broadcast", { id: 4, text: "Maintenance tonight", url: "https://www.vantelo.example/news" });
      await emit(page, "broadcast", { id: 4, text: "Maintenance tonight", url: "https://www.vantelo.example/news" });
      await emit(page, "broadcast", { id: 5, message: "" });
      assert.equal((await page.$$(".notice")).length, 2, "the repeated announcement shows once; an empty one not at all");
      assert.match(await text(page, ".notice[data-kind='update']"), /Vantelo 1\.3\.0 is available/);
      await page.click(".notice[data-kind='update'] .btn");
      await waitFor(async () => (await calls(page, "open_url")).length === 1, 3000, "open_url");
      assert.deepEqual(await calls(page, "open_url"), [["https://www.vantelo.example/pages/downloads.html"]]);
      await page.click(".notice[data-kind='broadcast'] [aria-label='Dismiss']");
      await emit(page, "broadcast", { id: 4, text: "Maintenance tonight" });
      assert.equal((await page.$$(".notice[data-kind='broadcast']")).length, 0, "a dismissed announcement stays hidden");
    });
  });

  test("log lines arrive in order, are marked by kind and stay bounded", async () => {
    await withPage({}, async (page) => {
      await emit(page, "log", { side: "recv", msg: "Listening started · port 51888 · PIN 4821" });
      await emit(page, "log", { side: "recv", msg: "192.168.1.31:5000 · yanlis PIN" });
      await emit(page, "log", { side: "recv", msg: "✅ Alindi: /home/ada/Downloads/Photos" });
      await emit(page, "log", { side: "recv", msg: "[PHONE] yuklendi · a.jpg · HTTP 200" });
      const lines = await page.$$eval("#log-list li", (els) => els.map((e) => [e.className, e.lastChild.textContent]));
      assert.deepEqual(lines.map((l) => l[1]), ["Listening started · port 51888 · PIN 4821", "192.168.1.31:5000 · yanlis PIN",
                                                "✅ Alindi: /home/ada/Downloads/Photos", "[PHONE] yuklendi · a.jpg · HTTP 200"]);
      assert.deepEqual(lines.map((l) => l[0]), ["", "is-error", "is-ok", "is-phone"]);
      await page.evaluate(() => { for (let i = 0; i < 1000; i++) window.__qpOn({ event: "log", payload: { side: "recv", msg: `line ${i}` } }); });
      assert.equal((await page.$$("#log-list li")).length, 400);
      assert.equal(await page.$eval("#log-list li:last-child span", (e) => e.textContent), "line 999");
    });
  });

  test("screens are reachable by keyboard and the start view is honoured", async () => {
    await withPage({}, async (page) => {
      await page.focus("#tab-receive");
      await page.keyboard.press("ArrowDown");
      assert.equal(await text(page, "#view-title"), "Send");
      assert.equal(await page.evaluate(() => document.activeElement.id), "tab-send");
      await page.keyboard.press("End");
      assert.equal(await text(page, "#view-title"), "Settings");
      await page.keyboard.down("Control");
      await page.keyboard.press("3");
      await page.keyboard.up("Control");
      assert.equal(await text(page, "#view-title"), "History");
      const visible = await page.$$eval(".view", (els) => els.filter((e) => !e.hidden).map((e) => e.id));
      assert.deepEqual(visible, ["view-history"]);
    });
    await withPage({ setup: `{answers: {start_view: "library"}}` }, async (page) => {
      await waitText(page, "#view-title", "Library");
    });
  });
});

describe("screenshots", () => {
  for (const size of SIZES) {
    test(`every screen at ${size.name}`, async () => {
      const dir = outputDir("desktop-page");
      await withPage({ width: size.width, height: size.height, setup: `{history: ${HISTORY}}` }, async (page) => {
        // Every screen and dialog state is checked for text that betrays a missing value.
        const shot = async (name) => {
          assert.deepEqual(await strayText(page), [], `stray text on ${name} (${size.name})`);
          await settled(page);
          await page.screenshot({ path: path.join(dir, `${name}-${size.name}.png`) });
        };
        await shot("receive-empty");
        await startListening(page);
        await emit(page, "phone_ready", { url: "http://192.168.1.20:8770/?k=abc&v=1.2.0", qr: QR });
        await emit(page, "log", { side: "recv", msg: "Listening started · port 51888 · PIN 4821" });
        await emit(page, "recv_progress", { name: "Photos › IMG_0001.jpg", done: 31457280, size: 73400320, speed: 10485760, pct: 42, eta: 4 });
        await page.waitForSelector("#recv-transfers .transfer");
        await shot("receive-listening");
        await emit(page, "incoming", { rid: "r", peer: "192.168.1.31:50122", name: "Photos · 12 dosya", size: 73400320,
                                      size_h: "70.0 MB", free_h: "20.0 MB", fits: false, is_folder: true });
        await page.waitForSelector(".dialog");
        await shot("accept-dialog");
        await page.click("[data-answer='decline']");
        // The same dialog for an offer that fits: no warning, and nothing in its place.
        await emit(page, "incoming", { rid: "r2", peer: "192.168.1.31:50122", name: "report.pdf", size: 1048576,
                                      size_h: "1.0 MB", free_h: "20.0 GB", fits: true, is_folder: false });
        await page.waitForSelector(".dialog");
        await shot("accept-dialog-fits");
        await page.click("[data-answer='decline']");
        await page.click("#tab-send");
        await page.evaluate(() => window.__dropFile("/home/ada/Photos"));
        await page.type("#send-ip", "192.168.1.31");
        await page.type("#send-pin", "1234");
        await page.waitForSelector("#send-items .item");
        await shot("send-ready");
        await page.click("#send-go");
        await emit(page, "send_status", { state: "connecting", msg: "Connecting…" });
        await emit(page, "send_progress", { name: "Photos › DSC_0001.jpg", done: 7340032, size: 73400320, speed: 2097152, pct: 10, eta: 31.5 });
        await page.waitForSelector("#send-transfers .transfer[data-state='active']");
        await shot("send-progress");
        await page.click("#tab-history");
        await page.waitForSelector(".hist-row");
        await shot("history");
        await page.click("#tab-library");
        await page.waitForSelector(".lib-card");
        await shot("library");
        await page.click("#tab-settings");
        await page.waitForSelector(".bridge-state[data-panel='never']");
        await shot("settings");
        await emit(page, "update_available", { version: "1.3.0", url: "https://www.vantelo.example/pages/downloads.html" });
        await page.click("#account-signin");
        await page.waitForSelector("#signin-email");
        await shot("sign-in");
      });
    });
  }
});
