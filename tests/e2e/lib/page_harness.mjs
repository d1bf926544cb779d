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

// The visible text of the page that no screen should ever show: a stray "null", "undefined", "NaN"
// or "[object Object]" (a value that was missing or of the wrong kind), or a value cell left blank.
// Returns the findings, each with where it was; empty when the screen is clean.
// Waits for the page's transitions and finite animations to end (spinners run for ever and are left
// out), so a screenshot shows a dialog as the user reads it, not halfway through its fade-in.
export function settled(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

export function strayText(page) {
  return page.evaluate(() => {
    const found = [];
    const visible = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    const where = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!visible(el) || el.closest("script, style")) continue;
      if (/\b(null|undefined|NaN)\b|\[object Object\]/.test(node.textContent)) found.push(`${where(el)}: ${node.textContent.trim()}`);
    }
    for (const el of document.querySelectorAll("dd, [id$='-value']")) {
      if (visible(el) && el.textContent.trim() === "") found.push(`${where(el)}: empty value`);
    }
    for (const el of document.querySelectorAll("input, textarea")) {
      if (visible(el) && /^(null|undefined|NaN)$/.test(el.value)) found.push(`${where(el)}: value "${el.value}"`);
    }
    return found;
  });
}
