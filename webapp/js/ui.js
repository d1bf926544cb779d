// Page-wide pieces: the toast line and modal dialogs with a focus trap.
import { h, $ } from "./dom.js";
import { icon } from "./icons.js";

let toastTimer = 0;

export function toast(message, tone = "info") {
  const el = $("#toast");
  el.textContent = message;
  el.dataset.tone = tone;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, tone === "error" ? 5000 : 2600);
}

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select, a[href], [tabindex]:not([tabindex='-1'])";

// Opens a dialog built by `build(close)` and returns `close`; `onClose` runs once it has closed. Escape runs `onEscape`
// when given. Several dialogs stack; the newest one holds the focus.
export function openModal({ label, build, onEscape, onClose, initialFocus }) {
  const root = $("#modal-root");
  const previous = document.activeElement;
  let closed = false;
  const dialog = h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-label": label });
  const backdrop = h("div", { class: "backdrop" }, dialog);
  const close = () => {
    if (closed) return;
    closed = true;
    backdrop.remove();
    if (onClose) onClose();
    const top = root.lastElementChild;
    if (top) focusFirst(top.querySelector(".dialog"));
    else if (previous && previous.isConnected) previous.focus();
  };
  // A part that is not shown (null) is left out, never turned into the text "null".
  dialog.append(...[].concat(build(close)).filter((part) => part !== null && part !== undefined));
  backdrop.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && onEscape) {
      e.preventDefault();
      onEscape(close);
    } else if (e.key === "Tab") {
      trap(e, dialog);
    }
  });
  root.append(backdrop);
  const first = initialFocus ? dialog.querySelector(initialFocus) : null;
  (first || dialog.querySelector(FOCUSABLE) || dialog).focus();
  return close;
}

export function modalOpen() {
  return $("#modal-root").childElementCount > 0;
}

function focusFirst(dialog) {
  const el = dialog && dialog.querySelector(FOCUSABLE);
  if (el) el.focus();
}

function trap(e, dialog) {
  const items = [...dialog.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}

// A card with a heading, an optional hint or control on the right, and its body.
export function card(title, { hint, aside, id, cls } = {}, ...body) {
  return h("section", { class: `card ${cls || ""}`.trim(), id, "aria-label": title },
    h("div", { class: "card-head" }, h("h2", { text: title }),
      hint ? h("span", { class: "hint", text: hint }) : null, aside || null),
    ...body);
}

export function emptyState(iconEl, title, text, compact = false) {
  return h("div", { class: `empty${compact ? " compact" : ""}` },
    iconEl ? h("span", { class: "empty-icon" }, iconEl) : null,
    h("strong", { text: title }), text ? h("span", { text }) : null);
}

export function setStatus(el, text, tone = "") {
  el.textContent = text || "";
  if (tone) el.dataset.tone = tone;
  else delete el.dataset.tone;
}

// A recorded transfer's protection: a lock when it was encrypted (both ends proved the PIN), a
// warning sign when it crossed the network in plain text or its record does not say.
export function secureMark(secure) {
  const on = secure === true;
  const text = on ? "Encrypted" : "Not encrypted";
  return h("span", { class: `sec ${on ? "sec-on" : "sec-off"}`, role: "img", "aria-label": text, title: text,
                     dataset: { secure: String(on) } }, icon(on ? "lock" : "warn"));
}
