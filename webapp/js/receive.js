// The Receive screen: folder, port and PIN, "Start Listening", free space, the connection text
// to copy or share, the public address, the phone address with its QR code and remote link, and
// the transfers coming in. When wrong PINs have retired the PIN, a "New PIN" button listens again
// with a fresh one.
import { h, $, clear, busy } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { call, tryCall, errorText } from "./api.js";
import { card, toast, setStatus, emptyState } from "./ui.js";
import { TransferList, itemKey } from "./transfers.js";
import { cancelTransfer } from "./send.js";
import { phoneCard, paintPhone } from "./phone.js";
import * as store from "./state.js";

const el = {};
let transfers;
let linkMode = "local"; // which address the connection link carries: "local" or "public"
let retired = ""; // the receiver's message once this PIN no longer works

export function initReceive({ onActivity }) {
  transfers = new TransferList({
    emptyTitle: "Nothing coming in",
    emptyText: "Transfers from other computers and phones appear here.",
    onChange: () => onActivity(transfers.activeCount()),
    actions: {
      cancel: (line) => cancelTransfer(line),
      open: (line) => tryCall(null, "open_path", line.path),
      reveal: (line) => tryCall(null, "reveal_path", line.path),
    },
  });
  build();
  listen();
}

function build() {
  const view = $("#view-receive");
  el.folder = h("input", { class: "input mono", id: "recv-folder", spellcheck: "false", autocomplete: "off" });
  el.browse = h("button", { class: "btn", id: "recv-browse", onclick: browse }, icon("folder"), "Browse…");
  el.disk = h("div", { class: "disk", id: "recv-disk", "aria-live": "polite" });
  el.port = h("input", { class: "input mono num", id: "recv-port", inputmode: "numeric", maxlength: "5", autocomplete: "off" });
  el.pin = h("input", { class: "input mono num", id: "recv-pin", inputmode: "numeric", maxlength: "8", autocomplete: "off" });
  el.newPin = h("button", { class: "icon-btn", id: "recv-new-pin", title: "New PIN", "aria-label": "New PIN", onclick: newPin }, icon("refresh"));
  el.start = h("button", { class: "btn btn-primary btn-large btn-wide", id: "recv-start", onclick: toggleListening }, "Start Listening");
  el.status = h("div", { class: "status-line", id: "recv-status", role: "status" });
  el.retired = h("div", { class: "pin-retired", id: "recv-pin-retired", role: "alert", hidden: true });

  const setup = card("Receive into", { id: "recv-setup" },
    h("div", { class: "field" }, h("label", { for: "recv-folder", text: "Folder" }),
      h("div", { class: "row" }, h("div", { class: "grow" }, el.folder), el.browse)),
    el.disk,
    h("div", { class: "row" },
      h("div", { class: "field grow" }, h("label", { for: "recv-port", text: "Port" }), el.port),
      h("div", { class: "field grow" }, h("label", { for: "recv-pin", text: "PIN" }),
        h("div", { class: "row nowrap" }, el.pin, el.newPin))),
    el.start, el.status, el.retired);

  el.connBody = h("div", { class: "card-body", id: "recv-conn" });
  el.linkSeg = h("div", { class: "seg", role: "group", "aria-label": "Address in the link" },
    segButton("local", "Local network"), segButton("public", "Internet"));
  const conn = card("Connection details", { id: "recv-conn-card", aside: el.linkSeg }, el.connBody);

  const phone = phoneCard();

  el.transfers = h("div", { id: "recv-transfers" }, transfers.root);
  const incoming = card("Incoming", { id: "recv-incoming" }, el.transfers);

  view.append(h("div", { class: "cols" },
    h("div", { class: "stack" }, setup, incoming),
    h("div", { class: "stack" }, conn, phone)));

  el.folder.addEventListener("change", refreshDisk);
  el.port.addEventListener("input", () => el.port.removeAttribute("aria-invalid"));
  el.pin.addEventListener("input", () => el.pin.removeAttribute("aria-invalid"));
  for (const input of [el.folder, el.port, el.pin]) {
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !store.get().listening) toggleListening();
    });
  }
  store.subscribe(paint);
  paint();
}

function segButton(mode, label) {
  return h("button", { "aria-pressed": String(linkMode === mode), dataset: { mode }, text: label, onclick: () => {
    linkMode = mode;
    for (const b of el.linkSeg.querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.mode === mode));
    paintConnection();
  } });
}

export function applyBoot(boot) {
  el.folder.value = boot.default_folder || "";
  el.port.value = String(boot.default_port || 51888);
  el.pin.value = String(boot.pin || "");
  refreshDisk();
}

function listen() {
  on("listen_error", (p) => {
    // The listener could not go on: show it stopped, with the reason.
    store.set({ listening: false, port: null });
    setStatus(el.status, `Listening stopped: ${(p && p.error) || "the port could not accept connections"}`, "error");
  });
  // The machine's address changed (another network, a VPN): the connection details follow.
  on("address_changed", (p) => {
    if (!p || typeof p.local_ip !== "string" || !p.local_ip) return;
    const s = store.get();
    store.set({ boot: { ...(s.boot || {}), local_ip: p.local_ip } });
  });
  // Too many wrong PINs: the receiver still listens but refuses this PIN until it listens with another.
  on("pin_retired", (p) => {
    if (!store.get().listening) return;
    retired = String((p && p.msg) || "Too many wrong PINs: this PIN no longer works — choose a new one");
    paintRetired();
  });
  on("recv_progress", (p) => transfers.progress(p));
  on("recv_done", (p) => {
    if (!p) return;
    const key = itemKey(p.name);
    // The finished item may have been renamed to a free name ("x (1)"); then match by size.
    let line = transfers.get(key);
    if (!line || line.state === "done") {
      line = transfers.all().find((l) => l.state === "active" && l.size === Number(p.size) && !l.tag);
    }
    const byId = transfers.byId(p.id);
    const target = byId ? byId.key : line ? line.key : key;
    transfers.upsert(target, { state: "done", done: Number(p.size) || 0, size: Number(p.size) || 0,
                               pct: 100, msg: `Received as ${p.name}`, path: p.path ? String(p.path) : "" });
    refreshDisk();
  });
  // A receive that ended without completing: failed, cancelled, or declined by this user.
  on("recv_end", (p) => {
    if (!p || typeof p !== "object") return;
    const state = ["error", "cancelled", "declined"].includes(p.state) ? p.state : "error";
    const line = transfers.byId(p.id);
    const key = line ? line.key : itemKey(p.name);
    const title = line ? line.title : itemKey(p.name);
    transfers.upsert(key, { title, state, msg: String(p.msg || ""), ...(p.id !== undefined ? { id: p.id } : {}) });
  });
  on("phone_progress", (p) => transfers.progress({ ...p, name: p && p.name }, { tag: "Phone" }));
  on("phone_error", (p) => {
    if (!p) return;
    transfers.upsert(itemKey(p.name), { state: "error", tag: "Phone", msg: p.error || "Upload failed" });
  });
  on("phone_done", (p) => {
    if (!p) return;
    const label = p.batch_label ? ` · ${p.batch_label}` : "";
    transfers.upsert(itemKey(p.name), { state: "done", tag: "Phone", done: Number(p.size) || 0,
                                        size: Number(p.size) || 0, pct: 100, msg: `Saved from phone${label}` });
    refreshDisk();
  });
}

async function browse() {
  try {
    const folder = await call("select_folder");
    if (folder) {
      el.folder.value = folder;
      refreshDisk();
    }
  } catch (err) {
    toast(`The folder dialog could not open: ${errorText(err)}`, "error");
  }
}

async function newPin() {
  const boot = await tryCall(null, "get_boot");
  if (boot && boot.pin) el.pin.value = String(boot.pin);
}

let diskSeq = 0;
async function refreshDisk() {
  const seq = ++diskSeq;
  const folder = el.folder.value.trim();
  const info = folder ? await tryCall(null, "disk_free", folder) : null;
  if (seq !== diskSeq) return;
  clear(el.disk);
  if (!info) {
    el.disk.append(h("span", { class: "field-help", text: folder ? "Free space unknown for this folder." : "Choose a folder." }));
    return;
  }
  const used = info.total > 0 ? Math.min(100, Math.max(0, 100 - (info.free * 100) / info.total)) : 0;
  el.disk.append(
    h("div", { class: "row between" },
      h("span", { class: "field-help" }, h("strong", { class: "good", text: info.free_h }), " free"),
      h("span", { class: "field-help", text: `of ${info.total_h}` })),
    h("div", { class: "meter", title: `${Math.round(used)}% used` }, h("span", { style: { width: `${used}%` } })));
}

async function toggleListening() {
  if (store.get().listening) {
    await busy(el.start, async () => {
      await tryCall(null, "stop_listening");
      store.set({ listening: false, port: null });
      setStatus(el.status, "Stopped listening.");
    });
    return;
  }
  const folder = el.folder.value.trim();
  const port = el.port.value.trim();
  const pin = el.pin.value.trim();
  let bad = false;
  if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
    el.port.setAttribute("aria-invalid", "true");
    bad = true;
  }
  if (!/^\d{3,8}$/.test(pin)) {
    el.pin.setAttribute("aria-invalid", "true");
    bad = true;
  }
  if (bad) {
    setStatus(el.status, "Port must be 1 to 65535 and the PIN 3 to 8 digits.", "error");
    return;
  }
  await busy(el.start, () => startWith(folder, pin, port));
}

async function startWith(folder, pin, port) {
  setStatus(el.status, "Starting…", "busy");
  try {
    const r = await call("start_listening", folder, pin, Number(port));
    if (r && r.ok) {
      store.set({ listening: true, port: r.port, pin });
      setStatus(el.status, `Listening on port ${r.port}.`, "ok");
      refreshDisk();
      return true;
    }
    setStatus(el.status, (r && r.error) || "Could not start listening.", "error");
  } catch (err) {
    setStatus(el.status, errorText(err), "error");
  }
  return false;
}

function paintRetired() {
  clear(el.retired);
  el.retired.hidden = !retired;
  if (!retired) return;
  const again = h("button", { class: "btn btn-primary btn-small", id: "recv-retired-new-pin" }, icon("refresh"), "New PIN");
  again.addEventListener("click", () => busy(again, listenWithNewPin));
  el.retired.append(icon("warn"), h("div", { class: "grow" }, h("div", { text: retired }),
    h("div", { class: "field-help", text: "Give the sender the new PIN (or the new connection text)." })), again);
}

// Listens again on the same folder and port with a fresh PIN, never the retired one.
async function listenWithNewPin() {
  const s = store.get();
  let pin = "";
  for (let i = 0; i < 5 && (!pin || pin === s.pin); i++) {
    const boot = await tryCall(null, "get_boot");
    pin = boot && /^\d{3,8}$/.test(String(boot.pin)) ? String(boot.pin) : "";
  }
  if (!pin || pin === s.pin) {
    setStatus(el.status, "No new PIN could be made; stop listening and type one.", "error");
    return;
  }
  const port = s.port || el.port.value.trim();
  await tryCall(null, "stop_listening");
  store.set({ listening: false, port: null });
  el.pin.value = pin;
  await startWith(el.folder.value.trim(), pin, port);
}

let retiredFor = null; // the PIN and port the retirement notice belongs to
function paint() {
  const s = store.get();
  const session = s.listening ? `${s.port}/${s.pin}` : null;
  if (session !== retiredFor) {
    retiredFor = session;
    if (retired) {
      retired = "";
      paintRetired();
    }
  }
  el.start.textContent = s.listening ? "Stop Listening" : "Start Listening";
  el.start.classList.toggle("btn-primary", !s.listening);
  el.start.classList.toggle("btn-danger", s.listening);
  for (const input of [el.folder, el.port, el.pin]) input.disabled = s.listening;
  el.browse.disabled = s.listening;
  el.newPin.disabled = s.listening;
  const chip = $("#listen-chip");
  chip.dataset.state = s.listening ? "on" : "off";
  $("#listen-chip-text").textContent = s.listening ? `Listening on ${s.port}` : "Not listening";
  paintConnection();
  paintPhone();
}

let connSeq = 0;
async function paintConnection() {
  const s = store.get();
  const seq = ++connSeq;
  el.linkSeg.hidden = !s.listening;
  if (!s.listening) {
    clear(el.connBody).append(emptyState(icon("link"), "Not listening yet",
      "Press \"Start Listening\" to get the address, port and PIN to give the sender."));
    return;
  }
  const local = (s.boot && s.boot.local_ip) || "127.0.0.1";
  const pub = s.publicIp;
  const usePublic = linkMode === "public" && pub;
  const text = await tryCall("", "conn_text", local, s.port, s.pin, usePublic ? pub : null);
  if (seq !== connSeq) return;
  const shown = usePublic ? pub : local;
  const pubText = pub === undefined ? "checking…" : pub || "not available";
  const area = h("textarea", { class: "input conn-text", id: "recv-conn-text", readonly: true, rows: "7",
                               "aria-label": "Connection text", spellcheck: "false" });
  area.value = text;
  clear(el.connBody).append(
    h("div", { class: "big-values" },
      bigValue("Address", shown, "recv-ip"), bigValue("Port", String(s.port), "recv-port-value"),
      bigValue("PIN", s.pin, "recv-pin-value", true)),
    h("div", { class: "field-help", id: "recv-public" },
      "Public address: ", h("span", { class: "mono", text: pubText }),
      linkMode === "public" && !pub ? h("span", { class: "warn", text: " — the link uses the local address" }) : null,
      linkMode === "public" && pub ? h("span", { text: " — the sender needs port forwarding on your router" }) : null),
    // A link marked for encryption (?e=1) tells senders to refuse a plain fallback.
    /vantelo:\/\/\S+\?e=1\b/.test(String(text))
      ? h("div", { class: "row between conn-secure" },
        h("span", { class: "pill pill-ok", id: "recv-encrypted", text: "🔒 Encrypted connections" }),
        h("span", { class: "field-help", text: "Senders prove the PIN; nothing readable crosses the network." }))
      : null,
    area,
    h("div", { class: "row" },
      h("button", { class: "btn btn-outline", id: "recv-copy", onclick: () => copy(text, "Connection text copied") }, icon("copy"), "Copy"),
      h("button", { class: "btn", id: "recv-share", onclick: () => share(text) }, icon("share"), "Share on WhatsApp")));
}

function bigValue(label, value, id, accent = false) {
  return h("div", { class: "big-value" }, h("span", { class: "label", text: label }),
    h("div", { class: `value${accent ? " accent" : ""}`, id, text: value, title: value }));
}

export async function copy(text, done) {
  try {
    const r = await call("set_clipboard", text);
    if (r && r.ok) toast(done);
    else toast((r && r.error) || "The clipboard is not available", "error");
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function share(text) {
  try {
    const r = await call("share_whatsapp", text);
    if (!r || !r.ok) toast((r && r.error) || "WhatsApp could not open", "error");
  } catch (err) {
    toast(errorText(err), "error");
  }
}

export function refreshConnection() {
  paintConnection();
}
