// Progress lines. Each transfer is keyed by the item it moves: progress names are "root › file"
// for a folder's files and "root · N dosya" for its label, so the part before those marks is the
// key. Events only update the stored numbers; the lines repaint once per frame at most.
// A line ends completed ("done"), failed ("error"), refused ("rejected", "declined") or "cancelled".
// A running line whose transfer has an `id` offers Cancel; a completed one with a `path` offers
// Open and Show in folder. A line whose transfer says whether it is encrypted (`secure`) shows it.
import { h, clear, frameTask, throttledFrameTask } from "./dom.js";
import { human, speed, eta } from "./format.js";
import { icon } from "./icons.js";
import { emptyState } from "./ui.js";

const MAX_LINES = 30;
const STALL_SECONDS = 20;
const PROGRESS_PAINT_MS = 250;

export function itemKey(name) {
  const text = String(name ?? "");
  return text.split(" › ")[0].replace(/ · \d+ dosya$/, "");
}

export class TransferList {
  constructor({ emptyTitle, emptyText, onChange, actions = {} }) {
    this.actions = actions; // { cancel(line), open(line), reveal(line) }
    this.lines = new Map();
    this.el = h("ul", { class: "transfers", "aria-live": "off" });
    this.emptyEl = emptyState(icon("clock"), emptyTitle, emptyText, true);
    this.root = h("div", {}, this.emptyEl, this.el);
    this.onChange = onChange || (() => {});
    this.paintSoon = frameTask(() => this.render());
    this.paint = throttledFrameTask(() => this.render(), PROGRESS_PAINT_MS);
    this.ticker = 0;
    this.render();
  }

  get(key) {
    return this.lines.get(key);
  }

  // Lines in the order they were started.
  all() {
    return [...this.lines.values()];
  }

  upsert(key, patch) {
    let line = this.lines.get(key);
    let changed = false;
    if (!line) {
      line = { key, title: key, file: "", done: 0, size: 0, speed: 0, pct: 0, eta: null, state: "active",
               msg: "", tag: "", secure: undefined, updated: 0, id: undefined, path: "", dom: null };
      this.lines.set(key, line);
      this.trim();
      changed = true;
    }
    if (patch.state !== undefined && patch.state !== line.state) changed = true;
    Object.assign(line, patch);
    line.updated = Date.now();
    // Progress alone changes no count and repaints a few times a second; new lines and state
    // changes show at the next frame and are reported.
    if (!changed) this.paint();
    else {
      this.paintSoon();
      this.onChange();
      this.watchStalls();
    }
    return line;
  }

  progress(p, extra = {}) {
    if (!p || typeof p !== "object") return null;
    const key = itemKey(p.name);
    const name = String(p.name ?? "");
    const line = this.lines.get(key);
    if (line && !isActive(line.state)) {
      // A finished line starts again only for a new transfer of the same item (a resume after a
      // failure, or the same item sent again), never for a late event of the one that ended.
      const sameTransfer = p.id !== undefined && p.id === line.id;
      if (sameTransfer || (line.state === "done" && Number(p.done) >= Number(line.done))) return line;
      line.state = "active";
      line.path = "";
    }
    const patch = {
      file: name !== key && !/ · \d+ dosya$/.test(name) ? name.slice(key.length + 3) : "",
      done: Number(p.done) || 0,
      size: Number(p.size) || 0,
      speed: Number(p.speed) || 0,
      pct: p.pct !== undefined ? Number(p.pct) || 0 : pctOf(p.done, p.size),
      eta: p.eta ?? null,
      ...(p.id !== undefined ? { id: p.id } : {}),
      ...(typeof p.secure === "boolean" ? { secure: p.secure } : {}),
      ...extra,
    };
    if (!line || line.state !== "active") patch.state = "active";
    if (patch.state === "active") patch.msg = "";
    return this.upsert(key, patch);
  }

  remove(key) {
    const line = this.lines.get(key);
    if (!line) return;
    this.lines.delete(key);
    if (line.dom) line.dom.root.remove();
    this.render();
    this.onChange();
  }

  activeCount() {
    let n = 0;
    for (const line of this.lines.values()) if (isActive(line.state)) n += 1;
    return n;
  }

  // Keeps the list short: the oldest finished lines go first.
  trim() {
    if (this.lines.size <= MAX_LINES) return;
    for (const line of this.lines.values()) {
      if (this.lines.size <= MAX_LINES) break;
      if (!isActive(line.state)) this.remove(line.key);
    }
  }

  watchStalls() {
    if (this.ticker) return;
    this.ticker = setInterval(() => {
      if (!this.activeCount()) {
        clearInterval(this.ticker);
        this.ticker = 0;
      }
      this.paint();
    }, 5000);
  }

  // The line of a transfer id, if one is on screen.
  byId(id) {
    if (id === undefined || id === null) return undefined;
    return this.all().find((l) => l.id === id);
  }

  render() {
    this.emptyEl.hidden = this.lines.size > 0;
    for (const line of this.lines.values()) {
      if (!line.dom) {
        line.dom = buildLine(line, () => this.remove(line.key), this.actions);
        this.el.prepend(line.dom.root);
      }
      paintLine(line, this.actions);
    }
  }
}

const ACTIVE = new Set(["active", "queued", "connecting", "securing", "secure", "plain", "plain_peer", "waiting"]);

export function isActive(state) {
  return ACTIVE.has(state);
}

function pctOf(done, size) {
  return Math.floor((Number(done) * 100) / Math.max(1, Number(size) || 0));
}

function buildLine(line, dismiss, actions) {
  const act = (name, label, iconName, cls) =>
    h("button", { class: `btn btn-small ${cls}`, "data-action": name, onclick: () => actions[name] && actions[name](line) },
      icon(iconName), label);
  const dom = {
    root: h("li", { class: "transfer" }),
    name: h("span", { class: "transfer-name" }),
    tag: h("span", { class: "pill" }),
    sec: h("span", { class: "pill transfer-sec" }),
    close: h("button", { class: "icon-btn", "aria-label": `Dismiss ${line.title}`, title: "Dismiss", onclick: dismiss },
      icon("close")),
    file: h("div", { class: "transfer-file" }),
    fill: h("span"),
    pct: h("span", { class: "pct" }),
    amount: h("span"),
    speed: h("span"),
    eta: h("span"),
    msg: h("div", { class: "transfer-msg", role: "status" }),
    cancel: act("cancel", "Cancel", "close", "btn-outline"),
    open: act("open", "Open", "file", "btn-outline"),
    reveal: act("reveal", "Show in folder", "folder", "btn-outline"),
  };
  dom.actions = h("div", { class: "transfer-actions row" }, dom.cancel, dom.open, dom.reveal);
  dom.bar = h("div", { class: "bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100" }, dom.fill);
  dom.stats = h("div", { class: "transfer-stats" }, dom.pct, dom.amount, dom.speed, dom.eta);
  dom.root.append(h("div", { class: "transfer-top" }, dom.name, dom.sec, dom.tag, dom.close), dom.file, dom.bar, dom.stats, dom.msg, dom.actions);
  return dom;
}

function paintLine(line, actions) {
  const d = line.dom;
  const stalled = line.state === "active" && Date.now() - line.updated > STALL_SECONDS * 1000;
  d.root.dataset.state = line.state;
  setText(d.name, line.title);
  d.name.title = line.title;
  d.tag.hidden = !line.tag;
  setText(d.tag, line.tag);
  d.sec.hidden = typeof line.secure !== "boolean";
  d.sec.className = `pill transfer-sec ${line.secure ? "pill-ok" : "pill-warn"}`;
  d.sec.dataset.secure = String(line.secure === true);
  setText(d.sec, line.secure ? "🔒 Encrypted" : "⚠ Unencrypted");
  d.close.hidden = isActive(line.state) && !stalled;
  d.file.hidden = !line.file || line.state !== "active";
  setText(d.file, line.file);
  const pct = line.state === "done" ? 100 : Math.max(0, Math.min(100, line.pct));
  d.fill.style.width = `${pct}%`;
  d.bar.setAttribute("aria-valuenow", String(pct));
  d.bar.setAttribute("aria-label", `${line.title} progress`);
  const moving = line.state === "active" || line.state === "done";
  d.stats.hidden = !moving || line.size === 0 && line.done === 0 && line.state !== "done";
  setText(d.pct, `${pct}%`);
  setText(d.amount, `${human(line.done)} / ${human(line.size)}`);
  d.speed.hidden = line.state !== "active";
  d.eta.hidden = line.state !== "active";
  setText(d.speed, speed(line.speed));
  setText(d.eta, eta(line.eta));
  const msg = stalled ? `No data for ${Math.round((Date.now() - line.updated) / 1000)} s — the connection may be lost` : line.msg;
  d.msg.hidden = !msg;
  setText(d.msg, msg);
  d.cancel.hidden = !(actions.cancel && isActive(line.state) && line.id !== undefined);
  d.cancel.setAttribute("aria-label", `Cancel ${line.title}`);
  const openable = Boolean(line.state === "done" && line.path);
  d.open.hidden = !(actions.open && openable);
  d.reveal.hidden = !(actions.reveal && openable);
  d.actions.hidden = d.cancel.hidden && d.open.hidden && d.reveal.hidden;
}

function setText(el, text) {
  const value = String(text ?? "");
  if (el.textContent !== value) el.textContent = value;
}

export function mountInto(parent, list) {
  clear(parent);
  parent.append(list.root);
}
