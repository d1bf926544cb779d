// The Library screen: each completed item once, newest first, marked when it no longer exists and
// with whether it was encrypted.
import { h, $, clear } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { tryCall } from "./api.js";
import { card, emptyState, secureMark } from "./ui.js";
import { when, fullTime, fileCount } from "./format.js";
import { onViewChange, currentView } from "./nav.js";
import { pathActions } from "./history.js";

const el = {};
let filter = "all";
let query = "";
let items = [];

export function initLibrary() {
  const view = $("#view-library");
  el.seg = h("div", { class: "seg", role: "group", "aria-label": "Show" },
    ...[["all", "All"], ["recv", "Received"], ["send", "Sent"]].map(([key, label]) =>
      h("button", { "aria-pressed": String(key === filter), dataset: { filter: key }, text: label, onclick: () => {
        filter = key;
        for (const b of el.seg.querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.filter === key));
        paint();
      } })));
  el.search = h("input", { class: "input", id: "lib-search", type: "search", placeholder: "Filter by name", "aria-label": "Filter by name" });
  el.search.addEventListener("input", () => { query = el.search.value.trim().toLowerCase(); paint(); });
  el.list = h("div", { id: "lib-list" });
  view.append(card("Completed items", { aside: h("div", { class: "toolbar" }, el.search, el.seg) }, el.list));
  let timer = 0;
  on("history_changed", () => {
    clearTimeout(timer);
    timer = setTimeout(() => { if (currentView() === "library") reload(); }, 150);
  });
  onViewChange((name) => { if (name === "library") reload(); });
  paint();
}

export async function reload() {
  const list = await tryCall([], "get_library");
  items = Array.isArray(list) ? list : [];
  paint();
}

function paint() {
  clear(el.list);
  const shown = items.filter((e) => (filter === "all" || e.dir === filter) && (!query || String(e.name).toLowerCase().includes(query)));
  if (!shown.length) {
    el.list.append(items.length
      ? emptyState(icon("grid"), "Nothing here", "No items match.", true)
      : emptyState(icon("grid"), "The library is empty", "Completed transfers are collected here."));
    return;
  }
  el.list.append(h("ul", { class: "lib" }, shown.map(tile)));
}

function tile(e) {
  const missing = !e.exists;
  const ext = e.is_folder ? icon("folder") : String(e.ext || "file").slice(0, 4);
  const meta = [e.size_h];
  if (e.is_folder) meta.push(fileCount(e.count));
  meta.push(when(e.ts));
  return h("li", { class: `lib-card${missing ? " is-missing" : ""}`, dataset: { exists: String(!missing) } },
    h("div", { class: "lib-top" },
      h("span", { class: `ext${missing ? " is-missing" : ""}` }, ext),
      h("div", { class: "grow" },
        h("div", { class: "item-name", text: e.name, title: e.path || e.name }),
        h("div", { class: "item-meta num", text: meta.join(" · "), title: fullTime(e.ts) }))),
    h("div", { class: "lib-foot" },
      h("div", { class: "row nowrap" },
        missing
          ? h("span", { class: "pill pill-warn", text: "No longer on disk" })
          : h("span", { class: `pill ${e.dir === "send" ? "pill-accent" : "pill-ok"}`, text: e.dir === "send" ? "Sent" : "Received" }),
        secureMark(e.secure)),
      pathActions(e.path, e.name, missing)));
}
