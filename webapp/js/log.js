// The system log panel, fed by `log` events. It keeps the newest lines only, so a long session
// does not grow the page.
import { h, $, clear, frameTask } from "./dom.js";
import { clock } from "./format.js";
import { on } from "./bus.js";

const MAX_LINES = 400;

export function initLog() {
  const list = $("#log-list");
  const panel = $("#logpanel");
  const toggle = $("#log-toggle");
  const count = $("#log-count");
  let total = 0;
  let stick = true;

  const showEmpty = () => list.append(h("li", { class: "log-empty", text: "Nothing logged yet." }));
  showEmpty();

  const scroll = frameTask(() => {
    if (stick) list.scrollTop = list.scrollHeight;
  });
  list.addEventListener("scroll", () => {
    stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 8;
  });

  const add = (msg) => {
    const text = String(msg ?? "");
    const empty = list.querySelector(".log-empty");
    if (empty) empty.remove();
    const li = h("li", { class: toneOf(text) }, h("time", { text: clock() }), h("span", { text }));
    list.append(li);
    while (list.childElementCount > MAX_LINES) list.firstElementChild.remove();
    total += 1;
    count.textContent = `(${total})`;
    scroll();
  };

  on("log", (p) => add(p && typeof p === "object" ? p.msg : p));

  toggle.addEventListener("click", () => {
    const open = panel.dataset.open !== "true";
    panel.dataset.open = String(open);
    toggle.setAttribute("aria-expanded", String(open));
    if (open) scroll();
  });
  $("#log-clear").addEventListener("click", () => {
    clear(list);
    total = 0;
    count.textContent = "";
    showEmpty();
  });
}

function toneOf(text) {
  if (/HATA|unavailable|could not|failed|yanlis PIN/i.test(text)) return "is-error";
  if (text.includes("✅")) return "is-ok";
  if (text.startsWith("[PHONE]")) return "is-phone";
  return "";
}
