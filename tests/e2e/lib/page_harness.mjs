// Opens the desktop page in Chromium with the stand-in window.api and collects page errors.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pageUrl, waitFor } from "./chromium.mjs";

const FAKE = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "fake_api.js"), "utf8");

// `setup` is page-side JavaScript text for window.__fakeSetup (answers, delays, clipboard, history).
export async function openPage(browser, { setup = "{}", width = 1240, height = 840 } = {}) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  page.on("requestfailed", (req) => errors.push(`request failed: ${req.url()}`));
  await page.setViewport({ width, height });
  await page.evaluateOnNewDocument(`window.__fakeSetup = (${setup});`);
  await page.evaluateOnNewDocument(FAKE);
  await page.goto(pageUrl(), { waitUntil: "load" });
  await page.waitForSelector("html[data-ready='true']");
  return { page, errors };
}

// Sends one event through the page's hook, as the shell does.
export function emit(page, event, payload = null) {
  return page.evaluate((message) => window.__qpOn(message), { event, payload });
}

export function calls(page, name) {
  return page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
}

export function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent.trim());
}

export async function waitText(page, selector, expected, timeout = 3000) {
  return waitFor(async () => {
    const el = await page.$(selector);
    if (!el) return false;
    const t = await page.$eval(selector, (e) => e.textContent);
    return expected instanceof RegExp ? expected.test(t) : t.includes(expected);
  }, timeout, `${selector} to show ${expected}`);
}
