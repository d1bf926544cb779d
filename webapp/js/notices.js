// Update and announcement notices above the screen. An announcement repeats every few minutes
// while the service publishes it; the page shows it once and keeps a dismissed one hidden.
import { h, $ } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { call, errorText } from "./api.js";
import { toast } from "./ui.js";

const shown = new Map();
const dismissed = new Set();

export function initNotices() {
  on("update_available", (p) => {
    if (!p || !p.version) return;
    show(`update:${p.version}`, "update", "spark",
      [h("strong", { text: `Vantelo ${p.version} is available.` }), " ", h("span", { class: "muted", text: "You have the older version." })],
      p.url ? { label: "Download", url: p.url } : null);
  });
  on("broadcast", (p) => {
    if (!p || typeof p !== "object") return;
    const text = String(p.message || p.text || "").trim();
    if (!text) return;
    const title = typeof p.title === "string" && p.title.trim() ? p.title.trim() : "";
    const url = typeof p.url === "string" ? p.url : typeof p.link === "string" ? p.link : "";
    show(`broadcast:${title}|${text}`, "broadcast", "bell",
      [title ? h("strong", { text: `${title} ` }) : null, h("span", { text })],
      url ? { label: "Details", url } : null);
  });
}

function show(key, kind, iconName, body, action) {
  if (shown.has(key) || dismissed.has(key)) return;
  const el = h("div", { class: "notice", dataset: { kind }, role: "status" },
    h("span", { class: "notice-icon" }, icon(iconName)),
    h("div", { class: "notice-body" }, body),
    action ? h("button", { class: "btn btn-small btn-outline", text: action.label, onclick: () => openLink(action.url) }) : null,
    h("button", { class: "icon-btn", "aria-label": "Dismiss", title: "Dismiss", onclick: () => {
      dismissed.add(key);
      shown.delete(key);
      el.remove();
    } }, icon("close")));
  shown.set(key, el);
  $("#notices").append(el);
}

async function openLink(url) {
  try {
    const r = await call("open_url", url);
    if (!r || !r.ok) toast("This link cannot be opened from Vantelo", "error");
  } catch (err) {
    toast(errorText(err), "error");
  }
}
