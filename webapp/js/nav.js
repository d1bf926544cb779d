// Switching between the screens: the sidebar is a vertical tab list (arrow keys move, Home/End
// jump) and Ctrl+1 to Ctrl+5 select a screen from anywhere.
import { $ } from "./dom.js";
import { modalOpen } from "./ui.js";

export const VIEWS = ["receive", "send", "history", "library", "settings"];
const TITLES = { receive: "Receive", send: "Send", history: "History", library: "Library", settings: "Settings" };
const listeners = [];
let current = "";

export function onViewChange(fn) {
  listeners.push(fn);
}

export function currentView() {
  return current;
}

export function showView(name, { focus = false } = {}) {
  if (!VIEWS.includes(name)) name = "receive";
  current = name;
  for (const view of VIEWS) {
    const tab = $(`#tab-${view}`);
    const selected = view === name;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
    $(`#view-${view}`).hidden = !selected;
  }
  $("#view-title").textContent = TITLES[name];
  $("#views").scrollTop = 0;
  if (focus) $(`#tab-${name}`).focus();
  for (const fn of listeners) fn(name);
}

// Reads a start view name (as QP_START_VIEW gives it); anything unknown gives "".
export function viewFromText(text) {
  const name = String(text || "").trim().toLowerCase();
  const aliases = { recv: "receive", al: "receive", gonder: "send", gecmis: "history", kutuphane: "library", ayarlar: "settings" };
  const view = aliases[name] || name;
  return VIEWS.includes(view) ? view : "";
}

export function initNav() {
  const nav = $("#nav");
  nav.addEventListener("click", (e) => {
    const tab = e.target.closest("[data-view]");
    if (tab) showView(tab.dataset.view);
  });
  nav.addEventListener("keydown", (e) => {
    const index = VIEWS.indexOf(current);
    let next = -1;
    if (e.key === "ArrowDown" || e.key === "ArrowRight") next = (index + 1) % VIEWS.length;
    else if (e.key === "ArrowUp" || e.key === "ArrowLeft") next = (index + VIEWS.length - 1) % VIEWS.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = VIEWS.length - 1;
    if (next >= 0) {
      e.preventDefault();
      showView(VIEWS[next], { focus: true });
    }
  });
  document.addEventListener("keydown", (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || modalOpen()) return;
    const n = Number(e.key);
    if (n >= 1 && n <= VIEWS.length) {
      e.preventDefault();
      showView(VIEWS[n - 1], { focus: true });
    }
  });
}
