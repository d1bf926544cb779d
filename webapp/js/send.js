// The Send screen: the target (pasted from the clipboard or typed), the items to send (dropped on
// #dropzone or picked), the send button, one progress line per item and the status line.
//
// `send_status` events carry the send's `id` (returned by send_file) and its `name`: a status goes to
// the line of that send. A backend that sends neither is matched by the order of states a send goes
// through: each status moves the oldest line that is in the state before it.
//
// Encryption: "securing" while the PIN is proven, then "secure" or "plain"; "plain_peer" means the
// receiver cannot encrypt and the send waits for this user's answer (answer_plain; Cancel is the
// default and sends nothing).
import { h, $, clear, busy } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { call, tryCall, errorText } from "./api.js";
import { card, toast, setStatus, openModal } from "./ui.js";
import { fileCount } from "./format.js";
import { TransferList, itemKey } from "./transfers.js";
import { showView } from "./nav.js";

const el = {};
const items = new Map(); // path -> path_info result
let transfers;

export function initSend({ onActivity }) {
  transfers = new TransferList({
    emptyTitle: "No transfers yet",
    emptyText: "Each item you send gets its own progress line here.",
    onChange: () => onActivity(transfers.activeCount()),
    actions: { cancel: (line) => cancelTransfer(line) },
  });
  build();
  listen();
  window.__dropFile = (path) => {
    showView("send");
    addPaths([path]);
  };
}

function build() {
  const view = $("#view-send");
  el.paste = h("button", { class: "btn btn-outline", id: "send-paste", onclick: paste }, icon("paste"), "Paste from clipboard");
  el.ip = h("input", { class: "input mono", id: "send-ip", placeholder: "192.168.1.20", spellcheck: "false", autocomplete: "off" });
  el.port = h("input", { class: "input mono num", id: "send-port", inputmode: "numeric", maxlength: "5", autocomplete: "off" });
  el.pin = h("input", { class: "input mono num", id: "send-pin", inputmode: "numeric", maxlength: "8", autocomplete: "off", placeholder: "1234" });
  el.targetStatus = h("div", { class: "status-line", id: "send-target-status", role: "status" });
  const target = card("Send to", { id: "send-target", aside: el.paste },
    h("div", { class: "field-row" },
      h("div", { class: "field" }, h("label", { for: "send-ip", text: "Address" }), el.ip),
      h("div", { class: "field" }, h("label", { for: "send-port", text: "Port" }), el.port),
      h("div", { class: "field" }, h("label", { for: "send-pin", text: "PIN" }), el.pin)),
    h("div", { class: "field-help", text: "Paste the connection text the receiver shared, or type its address, port and PIN." }),
    el.targetStatus);

  el.drop = h("div", { class: "dropzone", id: "dropzone" },
    h("span", { class: "drop-icon" }, icon("upload")),
    h("div", { class: "drop-title", text: "Drop a file or folder here" }),
    h("div", { class: "drop-hint", text: "or choose one" }),
    h("div", { class: "row" },
      h("button", { class: "btn btn-small", id: "send-pick-files", onclick: pickFiles }, icon("file"), "Choose files"),
      h("button", { class: "btn btn-small", id: "send-pick-folder", onclick: pickFolder }, icon("folder"), "Choose folder")));
  el.items = h("ul", { class: "items", id: "send-items", "aria-label": "Items to send" });
  el.send = h("button", { class: "btn btn-primary btn-large btn-wide", id: "send-go", onclick: sendAll, disabled: true }, icon("upload"), "Send");
  const what = card("What to send", { id: "send-what" }, el.drop, el.items, el.send);

  el.nearby = h("ul", { class: "items nearby", id: "send-nearby", "aria-label": "Nearby receivers" });
  const nearbyCard = card("Nearby", { id: "send-nearby-card", hint: "Receivers on this network" }, el.nearby);

  el.status = h("div", { class: "status-line", id: "send-status", role: "status" });
  const progress = card("Transfers", { id: "send-transfers" }, el.status, transfers.root);

  view.append(h("div", { class: "cols" },
    h("div", { class: "stack" }, target, what),
    h("div", { class: "stack" }, nearbyCard, progress)));

  // Pasting a whole connection text into the address field fills all three fields.
  el.ip.addEventListener("paste", (e) => {
    const text = e.clipboardData && e.clipboardData.getData("text");
    if (text && !/^\s*[\w.-]+\s*$/.test(text)) {
      e.preventDefault();
      fillFrom(text);
    }
  });
  for (const input of [el.ip, el.port, el.pin]) {
    input.addEventListener("input", () => {
      input.removeAttribute("aria-invalid");
      paintSend();
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !el.send.disabled) sendAll();
    });
  }
  // The page never lets a drop navigate away; the native side hands over the real paths.
  for (const type of ["dragover", "drop"]) document.addEventListener(type, (e) => e.preventDefault());
  let depth = 0;
  el.drop.addEventListener("dragenter", () => { depth += 1; el.drop.classList.add("is-over"); });
  el.drop.addEventListener("dragleave", () => { depth = Math.max(0, depth - 1); if (!depth) el.drop.classList.remove("is-over"); });
  el.drop.addEventListener("drop", () => { depth = 0; el.drop.classList.remove("is-over"); });
  paintItems();
}

export function applyBoot(boot) {
  if (!el.port.value) el.port.value = String(boot.default_port || 51888);
  loadNearby();
}

async function paste() {
  await busy(el.paste, async () => {
    let text = "";
    try {
      text = await call("get_clipboard");
    } catch (err) {
      setStatus(el.targetStatus, `The clipboard could not be read: ${errorText(err)}`, "error");
      return;
    }
    if (!text || !String(text).trim()) {
      setStatus(el.targetStatus, "The clipboard holds no text.", "error");
      return;
    }
    await fillFrom(String(text));
  });
}

async function fillFrom(text, source = "the pasted text") {
  const found = (await tryCall({}, "parse_conn", text)) || {};
  const got = [];
  if (found.ip) { el.ip.value = found.ip; got.push("address"); }
  if (found.port) { el.port.value = found.port; got.push("port"); }
  if (found.pin) { el.pin.value = found.pin; got.push("PIN"); }
  if (!got.length) setStatus(el.targetStatus, `No connection details found in ${source}.`, "error");
  else setStatus(el.targetStatus, `Filled in ${got.join(", ")} from ${source}.`, got.length === 3 ? "ok" : "");
  paintSend();
}

async function pickFiles() {
  try {
    const paths = await call("select_files");
    if (Array.isArray(paths) && paths.length) addPaths(paths);
  } catch (err) {
    toast(`The file dialog could not open: ${errorText(err)}`, "error");
  }
}

async function pickFolder() {
  try {
    const path = await call("select_folder_to_send");
    if (path) addPaths([path]);
  } catch (err) {
    toast(`The folder dialog could not open: ${errorText(err)}`, "error");
  }
}

async function addPaths(paths) {
  for (const path of paths) {
    if (typeof path !== "string" || !path || items.has(path)) continue;
    const info = await tryCall(null, "path_info", path);
    if (!info) {
      toast(`Cannot read ${path}`, "error");
      continue;
    }
    items.set(path, info);
  }
  paintItems();
}

function paintItems() {
  clear(el.items);
  for (const [path, info] of items) {
    el.items.append(h("li", { class: "item" },
      h("span", { class: "ext" }, icon(info.is_folder ? "folder" : "file")),
      h("div", { class: "grow" },
        h("div", { class: "item-name", text: info.name, title: path }),
        h("div", { class: "item-meta num", text: `${info.human} · ${fileCount(info.count)}` })),
      h("button", { class: "icon-btn", "aria-label": `Remove ${info.name}`, title: "Remove", onclick: () => {
        items.delete(path);
        paintItems();
      } }, icon("close"))));
  }
  el.items.hidden = items.size === 0;
  paintSend();
}

function paintSend() {
  el.send.disabled = items.size === 0 || !el.ip.value.trim() || !el.port.value.trim() || !el.pin.value.trim();
  const label = items.size > 1 ? `Send ${items.size} items` : "Send";
  el.send.lastChild.textContent = label;
}

async function sendAll() {
  const ip = el.ip.value.trim();
  const port = el.port.value.trim();
  const pin = el.pin.value.trim();
  if (!/^\d{1,5}$/.test(port)) {
    el.port.setAttribute("aria-invalid", "true");
    setStatus(el.status, "Port must be a number.", "error");
    return;
  }
  await busy(el.send, async () => {
    for (const [path, info] of [...items]) {
      // The line exists before the call: the send's first status events can arrive before its reply.
      const key = itemKey(info.name);
      transfers.upsert(key, { title: info.name, state: "queued", msg: "Starting…", done: 0, size: info.size, pct: 0, file: "",
                              id: undefined, secure: undefined });
      let failure = "";
      try {
        const r = await call("send_file", path, ip, Number(port), pin);
        if (r && r.ok) {
          items.delete(path);
          if (r.id !== undefined) transfers.upsert(key, { id: r.id });
        }
        else failure = (r && r.error) || `${info.name} could not be sent`;
      } catch (err) {
        failure = errorText(err);
      }
      if (failure) {
        transfers.remove(key);
        setStatus(el.status, failure, "error");
      }
    }
  });
  paintItems();
}

const BEFORE_OFFER = ["secure", "plain", "plain_peer", "securing", "connecting", "queued"];
const NEXT = {
  connecting: ["queued"],
  securing: ["connecting", "queued"],
  plain_peer: ["securing", "connecting", "queued"],
  secure: ["securing", "connecting", "queued"],
  plain: ["plain_peer", "securing", "connecting", "queued"],
  waiting: BEFORE_OFFER,
  rejected: ["waiting", ...BEFORE_OFFER],
  error: [...BEFORE_OFFER, "waiting", "active"],
  cancelled: [...BEFORE_OFFER, "waiting", "active"],
  done: ["active", "waiting"],
};
const TONE = { error: "error", rejected: "error", done: "ok", secure: "ok", plain: "warn", plain_peer: "warn", cancelled: "" };
// Open questions about sending unencrypted, by line key: each closes when its send ends.
const plainQuestions = new Map();

function listen() {
  on("send_status", (p) => {
    if (!p || typeof p !== "object") return;
    const state = String(p.state || "");
    const msg = String(p.msg || "");
    setStatus(el.status, msg, TONE[state] ?? "busy");
    const line = lineOf(p) || oldestIn(NEXT[state] || [], state === "done");
    const secure = typeof p.secure === "boolean" ? p.secure : state === "secure" ? true : state === "plain" ? false : undefined;
    if (line) {
      transfers.upsert(line.key, { state, msg, ...(secure !== undefined ? { secure } : {}),
                                   ...(state === "done" ? { pct: 100, done: line.size } : {}) });
      if (state !== "plain_peer" && plainQuestions.has(line.key)) plainQuestions.get(line.key)();
    }
    if (state === "plain_peer") askPlain(p, line, msg);
  });
  on("send_progress", (p) => transfers.progress(p));
  on("nearby_changed", (p) => paintNearby(p && Array.isArray(p.receivers) ? p.receivers : []));
  // A vantelo:// link the window was opened with (or handed by a later launch).
  on("open_link", (p) => {
    if (!p || typeof p.text !== "string") return;
    showView("send");
    fillFrom(p.text, "the link");
  });
  on("send_done", (p) => {
    if (!p) return;
    const line = transfers.get(itemKey(p.name));
    if (line && line.state !== "done") transfers.upsert(line.key, { state: "done", pct: 100, done: line.size, msg: "Transfer complete" });
  });
}

// The receiver cannot encrypt: ask before anything crosses in plain text. Cancel is the default
// (Enter and Escape both land on it); only "Send unencrypted" answers yes.
function askPlain(p, line, msg) {
  const key = line ? line.key : `id:${p.id}`;
  if (plainQuestions.has(key)) return;
  const id = p.id !== undefined ? p.id : line ? line.id : undefined;
  const name = line ? line.title : String(p.name || "");
  const answer = (ok, close) => {
    close();
    tryCall(null, "answer_plain", id, ok).then((r) => {
      if (r && r.ok === false) toast(r.error || "That send has already ended");
    });
  };
  const close = openModal({
    label: "Send unencrypted?",
    initialFocus: "[data-answer='cancel']",
    onEscape: (closeIt) => answer(false, closeIt),
    onClose: () => plainQuestions.delete(key),
    build: (closeIt) => [
      h("div", { class: "dialog-head" },
        h("span", { class: "ext ext-warn" }, icon("warn")),
        h("div", {},
          h("h2", { text: "Send unencrypted?" }),
          name ? h("div", { class: "dialog-sub", text: name }) : null)),
      h("p", { class: "plain-question", text: msg || "This receiver does not support encryption. Send unencrypted?" }),
      h("div", { class: "dialog-plain", role: "note" }, icon("warn"),
        h("span", { text: "Anyone on this network could read the PIN, the names and the contents, and could pose as the receiver. Nothing is sent unless you choose to." })),
      h("div", { class: "dialog-foot" },
        h("button", { class: "btn", dataset: { answer: "cancel" }, text: "Cancel", onclick: () => answer(false, closeIt) }),
        h("button", { class: "btn btn-danger", dataset: { answer: "plain" }, text: "Send unencrypted", onclick: () => answer(true, closeIt) })),
    ],
  });
  plainQuestions.set(key, close);
}

// Ends that send's connection; its "cancelled" status then ends the line. Partial data stays with
// the receiver for a later resume.
export async function cancelTransfer(line) {
  const r = await tryCall(null, "cancel_transfer", line.id);
  if (!r || !r.ok) toast((r && r.error) || "That transfer has already ended");
}

// Receivers heard on the local network; choosing one fills address and port and moves to the PIN.
async function loadNearby() {
  const list = await tryCall([], "nearby");
  paintNearby(Array.isArray(list) ? list : []);
}

function paintNearby(list) {
  clear(el.nearby);
  if (!list.length) {
    el.nearby.append(h("li", { class: "nearby-empty field-help",
      text: "No receivers heard yet. The receiver must be on this network, listening, and visible to nearby devices (Settings)." }));
    return;
  }
  for (const r of list) {
    const where = `${r.address}:${r.port}`;
    el.nearby.append(h("li", { class: "item nearby-item" },
      h("span", { class: "ext" }, icon("download")),
      h("div", { class: "grow" },
        h("div", { class: "item-name", text: String(r.name || where), title: String(r.name || "") }),
        h("div", { class: "item-meta num", text: r.self ? `${where} · this device` : where })),
      h("button", { class: "btn btn-small btn-outline", "aria-label": `Send to ${r.name}`, onclick: () => chooseNearby(r) }, "Choose")));
  }
}

function chooseNearby(r) {
  el.ip.value = String(r.address || "");
  el.port.value = String(r.port || "");
  setStatus(el.targetStatus, `Sending to ${r.name}: enter the PIN the receiver shows.`, "");
  paintSend();
  el.pin.focus();
}

// The line of the send a status names: by its id, else by its name while that line belongs to no
// other send (its first statuses can arrive before send_file has answered with the id).
function lineOf(p) {
  if (p.id !== undefined) {
    const byId = transfers.byId(p.id);
    if (byId) return byId;
  }
  if (p.name) {
    const byName = transfers.get(itemKey(String(p.name)));
    if (byName && (byName.id === undefined || byName.id === p.id)) return byName;
  }
  return null;
}

// The oldest line in one of `states`; for "done" a line that has moved every byte comes first.
function oldestIn(states, preferComplete) {
  const lines = transfers.all().filter((l) => states.includes(l.state));
  if (preferComplete) {
    const complete = lines.find((l) => l.state === "active" && l.size > 0 && l.done >= l.size);
    if (complete) return complete;
  }
  for (const state of states) {
    const line = lines.find((l) => l.state === state);
    if (line) return line;
  }
  return null;
}
