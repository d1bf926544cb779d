// The Settings screen: the editor bridge status (polled while the screen is shown), the account,
// this computer's details, the encryption switches, and the history's reset.
import { h, $, clear } from "./dom.js";
import { icon } from "./icons.js";
import { tryCall } from "./api.js";
import { card, toast } from "./ui.js";
import { onViewChange } from "./nav.js";
import { account, displayName, onAccountChange, openSignIn } from "./account.js";
import { confirmClear } from "./history.js";
import * as store from "./state.js";

const POLL_MS = 3000;
const el = {};
let timer = 0;
let device = "";

export function initSettings() {
  const view = $("#view-settings");
  el.bridge = h("div", { id: "bridge-status", "aria-live": "polite" });
  el.account = h("div", { class: "stack-col", id: "settings-account" });
  el.machine = h("dl", { class: "kv", id: "settings-machine" });
  el.visible = h("input", { type: "checkbox", id: "settings-nearby-visible", onchange: () => setVisible(el.visible.checked) });
  el.nearbyName = h("input", { class: "input", id: "settings-nearby-name", maxlength: "64", spellcheck: "false",
                               autocomplete: "off", onchange: () => setNearbyName(el.nearbyName.value) });
  el.requireEnc = h("input", { type: "checkbox", id: "settings-require-encryption", onchange: saveSecurity });
  el.neverPlain = h("input", { type: "checkbox", id: "settings-never-plain", onchange: saveSecurity });
  view.append(h("div", { class: "cols" },
    h("div", { class: "stack" },
      card("Premiere Pro panel", { hint: "Editor bridge" }, el.bridge,
        h("p", { class: "field-help", text: "The Vantelo panel inside Premiere Pro asks this computer which files arrived, so it can import them. The bridge only answers on this computer and never changes anything." })),
      card("Account", {}, el.account),
      card("Encryption", { id: "settings-security", hint: "Vantelo to Vantelo is always encrypted" },
        h("label", { class: "row switch", for: "settings-require-encryption" }, el.requireEnc, h("span", { text: "Require encryption" })),
        h("p", { class: "field-help", text: "Refuse senders that cannot encrypt (older versions, the classic window); they are told \"Encryption required\"." }),
        h("label", { class: "row switch", for: "settings-never-plain" }, el.neverPlain, h("span", { text: "Never send unencrypted" })),
        h("p", { class: "field-help", text: "When a receiver cannot encrypt, fail the send instead of asking whether to send in plain text." }))),
    h("div", { class: "stack" },
      card("This computer", {}, el.machine,
        h("label", { class: "row switch", for: "settings-nearby-visible" }, el.visible, h("span", { text: "Visible to nearby devices" })),
        h("div", { class: "field" }, h("label", { for: "settings-nearby-name", text: "Name shown to nearby devices" }), el.nearbyName),
        h("p", { class: "field-help", text: "While listening, senders on this network see this computer's name and port (never its PIN)." })),
      card("History", {},
        h("p", { class: "field-help", text: "Forget every recorded transfer. Files stay where they are." }),
        h("div", { class: "row" }, h("button", { class: "btn btn-danger btn-small", onclick: confirmClear }, icon("trash"), "Clear history"))))));
  paintBridge(null);
  paintAccount();
  onAccountChange(paintAccount);
  store.subscribe(paintMachine);
  onViewChange((name) => {
    clearInterval(timer);
    timer = 0;
    if (name === "settings") {
      poll();
      timer = setInterval(poll, POLL_MS);
    }
  });
}

async function setNearbyName(name) {
  const r = await tryCall(null, "set_nearby_name", name);
  if (r && r.ok) el.nearbyName.value = name.trim() ? r.name : "";
}

async function setVisible(on) {
  const r = await tryCall(null, "set_nearby_visible", on);
  el.visible.checked = r && r.ok ? Boolean(r.visible) : !on;
}

function showSecurity(s) {
  el.requireEnc.checked = Boolean(s && s.require_encryption);
  el.neverPlain.checked = Boolean(s && s.never_send_plain);
}

// Both switches go together; the stored settings come back and are shown, or the old ones on failure.
let security = null;
async function saveSecurity() {
  const wanted = { require_encryption: el.requireEnc.checked, never_send_plain: el.neverPlain.checked };
  const r = await tryCall(null, "set_security", wanted);
  if (r && typeof r === "object" && typeof r.require_encryption === "boolean") security = r;
  else toast("The encryption settings could not be saved", "error");
  showSecurity(security);
}

export async function applyBoot() {
  device = (await tryCall("", "get_device")) || "";
  security = await tryCall(null, "get_security");
  showSecurity(security);
  el.visible.checked = (await tryCall(true, "get_nearby_visible")) !== false;
  const named = await tryCall(null, "get_nearby_name");
  if (named) {
    el.nearbyName.placeholder = String(named.host_name || "");
    el.nearbyName.value = named.custom ? String(named.name || "") : "";
  }
  paintMachine();
  poll();
}

async function poll() {
  paintBridge(await tryCall(null, "premiere_status"));
}

function paintBridge(s) {
  const panel = s ? (s.running ? String(s.panel || "never") : "off") : "unknown";
  const texts = {
    connected: ["Panel connected", "The panel asked within the last few seconds."],
    idle: ["Panel idle", s && s.seen_ago !== null && s.seen_ago !== undefined ? `Last contact ${ago(s.seen_ago)} ago.` : "No recent contact."],
    never: ["Waiting for the panel", "The bridge runs; no panel has asked yet. Open the Vantelo panel in Premiere Pro."],
    off: ["Bridge is off", `The bridge could not start${s && s.port ? ` on port ${s.port}` : ""}; the panel cannot reach Vantelo.`],
    unknown: ["Checking…", ""],
  };
  const [title, text] = texts[panel] || texts.unknown;
  clear(el.bridge).append(h("div", { class: "bridge-state", dataset: { panel } },
    h("span", { class: "bridge-dot", "aria-hidden": "true" }),
    h("div", { class: "grow" }, h("strong", { id: "bridge-title", text: title }),
      h("div", { class: "field-help", id: "bridge-text", text })),
    s && s.running ? h("span", { class: "pill mono", text: `127.0.0.1:${s.port}` }) : null));
}

function ago(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h`;
}

function paintAccount() {
  const a = account();
  clear(el.account);
  if (!a.signedIn) {
    el.account.append(h("p", { class: "field-help", text: "Not signed in. An account is optional; it keeps you informed about updates." }),
      h("div", { class: "row" }, h("button", { class: "btn btn-outline btn-small", onclick: openSignIn }, icon("user"), "Sign in")));
    return;
  }
  el.account.append(h("dl", { class: "kv" },
    h("dt", { text: "Signed in as" }), h("dd", { text: displayName(a.user) }),
    h("dt", { text: "E-mail" }), h("dd", { text: (a.user && a.user.email) || "–" }),
    h("dt", { text: "Status" }), h("dd", { class: a.online ? "good" : a.online === false ? "bad" : "muted",
                                           text: a.online === null ? "Checking…" : a.online ? "Online" : "Offline" })));
}

function paintMachine() {
  const boot = store.get().boot || {};
  const pub = store.get().publicIp;
  const row = (k, v, cls = "") => [h("dt", { text: k }), h("dd", { class: cls, text: v || "–" })];
  clear(el.machine).append(
    ...row("Version", boot.version),
    ...row("Computer name", boot.hostname),
    ...row("Local address", boot.local_ip, "mono"),
    ...row("Public address", pub === undefined ? "checking…" : pub || "not available", "mono"),
    ...row("Default folder", boot.default_folder, "mono"),
    ...row("Device id", device, "mono"));
}
