// The History screen: statistics and every recorded transfer, newest first, with open and reveal;
// each row shows whether its transfer was encrypted.
import { h, $, clear } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { call, tryCall, errorText } from "./api.js";
import { card, toast, emptyState, openModal, secureMark } from "./ui.js";
import { when, fullTime, fileCount } from "./format.js";
import { onViewChange, currentView } from "./nav.js";

const el = {};
let filter = "all";
let entries = [];
let stale = true;

export function initHistory() {
  const view = $("#view-history");
  el.stats = h("div", { class: "stats", id: "hist-stats" });
  el.seg = h("div", { class: "seg", role: "group", "aria-label": "Show" },
    ...[["all", "All"], ["send", "Sent"], ["recv", "Received"], ["failed", "Failed"]].map(([key, label]) =>
      h("button", { "aria-pressed": String(key === filter), dataset: { filter: key }, text: label, onclick: () => {
        filter = key;
        for (const b of el.seg.querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.filter === key));
        paintList();
      } })));
  el.clear = h("button", { class: "btn btn-small btn-danger", id: "hist-clear", onclick: confirmClear }, icon("trash"), "Clear history");
  el.list = h("div", { id: "hist-list" });
  view.append(el.stats,
    card("Transfers", { aside: h("div", { class: "toolbar" }, el.seg, el.clear) }, el.list));
  paintStats(null);
  // history_changed comes in bursts (a phone batch); reload at most a few times a second.
  let timer = 0;
  on("history_changed", () => {
    stale = true;
    clearTimeout(timer);
    timer = setTimeout(() => { if (currentView() === "history") reload(); }, 150);
  });
  onViewChange((name) => { if (name === "history" && stale) reload(); });
}

export async function reload() {
  stale = false;
  const [list, stats] = await Promise.all([tryCall([], "get_history"), tryCall(null, "get_stats")]);
  entries = Array.isArray(list) ? list : [];
  paintStats(stats);
  paintList();
}

function paintStats(s) {
  const stat = (label, value, cls = "") => h("div", { class: "stat" }, h("span", { class: "label", text: label }),
    h("div", { class: `value ${cls}`.trim(), text: value }));
  clear(el.stats).append(
    stat("Sent", s ? String(s.sent) : "–", "accent"),
    stat("Received", s ? String(s.recv) : "–"),
    stat("Failed", s ? String(s.failed) : "–", s && s.failed ? "bad" : ""),
    ...(s && s.cancelled ? [stat("Cancelled", String(s.cancelled))] : []),
    stat("Moved in total", s ? s.total_h : "–"));
}

function paintList() {
  clear(el.list);
  const shown = entries.filter((e) => filter === "all" || (filter === "failed" ? e.status === "failed" : e.dir === filter));
  el.clear.disabled = entries.length === 0;
  if (!shown.length) {
    el.list.append(entries.length
      ? emptyState(icon("clock"), "Nothing here", "No transfers match this filter.", true)
      : emptyState(icon("clock"), "No transfers yet", "Everything you send or receive is listed here."));
    return;
  }
  el.list.append(h("ul", { class: "hist" }, shown.map(row)));
}

function row(e) {
  const send = e.dir === "send";
  const failed = e.status === "failed";
  const cancelled = e.status === "cancelled";
  const meta = [send ? `to ${e.endpoint}` : e.endpoint === "phone" ? "from phone" : `from ${e.endpoint}`];
  if (e.is_folder) meta.push(fileCount(e.count));
  if (e.batch_label) meta.push(e.batch_label);
  return h("li", { class: "hist-row", dataset: { status: e.status, dir: e.dir } },
    h("span", { class: `dir ${send ? "dir-send" : "dir-recv"}`, title: send ? "Sent" : "Received" }, icon(send ? "upload" : "download")),
    h("div", { class: "grow" },
      h("div", { class: "item-name", text: e.name, title: e.path || e.name }),
      h("div", { class: "item-meta", text: meta.join(" · ") })),
    secureMark(e.secure),
    h("span", { class: `pill ${failed ? "pill-bad" : cancelled ? "pill-warn" : "pill-ok"}`,
                text: failed ? "Failed" : cancelled ? "Cancelled" : send ? "Sent" : "Received" }),
    h("span", { class: "hist-size", text: e.size_h }),
    h("div", { class: "row nowrap" },
      h("span", { class: "hist-time", text: when(e.ts), title: fullTime(e.ts) }),
      pathActions(e.path, e.name)));
}

export function pathActions(path, name, disabled = false) {
  const off = disabled || !path;
  return h("div", { class: "actions" },
    h("button", { class: "icon-btn", title: "Open", "aria-label": `Open ${name}`, disabled: off, onclick: () => openPath(path) }, icon("open")),
    h("button", { class: "icon-btn", title: "Show in folder", "aria-label": `Show ${name} in its folder`, disabled: off, onclick: () => revealPath(path) }, icon("reveal")));
}

export async function openPath(path) {
  try {
    const r = await call("open_path", path);
    if (!r || !r.ok) toast((r && r.error) || "Could not open it", "error");
  } catch (err) {
    toast(errorText(err), "error");
  }
}

export async function revealPath(path) {
  try {
    const r = await call("reveal_path", path);
    if (!r || !r.ok) toast("Could not show it in its folder", "error");
  } catch (err) {
    toast(errorText(err), "error");
  }
}

export function confirmClear() {
  openModal({
    label: "Clear history",
    onEscape: (close) => close(),
    initialFocus: "[data-answer='cancel']",
    build: (close) => [
      h("h2", { text: "Clear the history?" }),
      h("p", { class: "muted", text: "The list of transfers and the statistics are emptied. Received files stay where they are." }),
      h("div", { class: "dialog-foot" },
        h("button", { class: "btn", dataset: { answer: "cancel" }, text: "Cancel", onclick: close }),
        h("button", { class: "btn btn-danger", dataset: { answer: "clear" }, text: "Clear history", onclick: async () => {
          close();
          await tryCall(null, "clear_history");
          toast("History cleared");
        } })),
    ],
  });
}
