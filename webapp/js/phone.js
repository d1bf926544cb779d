// The Receive screen's phone panel: the phone address with its QR code, the warning that uploads on
// the local network travel unencrypted, the remote link as the encrypted route, and "New phone link",
// which replaces the key in both links so that earlier copies stop working.
import { h, clear } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { call, tryCall, errorText } from "./api.js";
import { card, toast, emptyState } from "./ui.js";
import { copy } from "./receive.js";
import * as store from "./state.js";

const OFF = { url: "", qr: "", remote: "", remoteBusy: false, remoteError: "", renewing: false };
let phone = { ...OFF };
let body;

// The panel's card; it follows the phone server's events from then on.
export function phoneCard() {
  body = h("div", { id: "recv-phone" });
  on("phone_ready", (p) => {
    phone = { ...phone, url: (p && p.url) || "", qr: (p && p.qr) || "", remoteError: "" };
    paintPhone();
  });
  on("phone_off", () => {
    phone = { ...OFF };
    paintPhone();
  });
  return card("Phone upload", { id: "recv-phone-card" }, body);
}

export function paintPhone() {
  const s = store.get();
  clear(body);
  if (!s.listening || !phone.url) {
    body.append(emptyState(icon("phone"), s.listening ? "Phone upload is starting…" : "Phone upload is off",
      s.listening ? "The phone page appears here once it is ready." : "While listening, a phone on this network can send files by scanning a QR code.", true));
    return;
  }
  const qr = phone.qr
    ? h("div", { class: "qr", id: "recv-qr" }, h("img", { alt: "QR code of the phone page", src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(phone.qr)}` }))
    : h("div", { class: "qr is-empty", id: "recv-qr", text: "No QR code; type the address on the phone." });
  const remote = phone.remote
    ? [h("div", { class: "link-box", id: "recv-remote-url" }, h("strong", { text: phone.remote })),
       h("div", { class: "row" },
         h("button", { class: "btn btn-small btn-outline", onclick: () => copy(phone.remote, "Remote link copied") }, icon("copy"), "Copy link"),
         h("button", { class: "btn btn-small btn-ghost", id: "recv-remote-stop", onclick: stopRemote }, "Close remote link"))]
    : [h("div", { class: "row" },
         h("button", { class: "btn btn-small", id: "recv-remote-start", onclick: startRemote, disabled: phone.remoteBusy },
           phone.remoteBusy ? h("span", { class: "spinner", "aria-hidden": "true" }) : icon("globe"),
           phone.remoteBusy ? "Opening remote link…" : "Open remote link"),
         h("span", { class: "field-help", text: "Takes up to a minute." }))];
  body.append(h("div", { class: "phone" }, qr,
    h("div", { class: "stack-col" },
      h("div", { class: "field-help", text: "Scan with the phone's camera, or open:" }),
      h("div", { class: "link-box", id: "recv-phone-url" }, h("strong", { text: phone.url })),
      h("div", { class: "row" },
        h("button", { class: "btn btn-small btn-outline", onclick: () => copy(phone.url, "Phone address copied") }, icon("copy"), "Copy"),
        h("button", { class: "btn btn-small btn-ghost", id: "recv-phone-new", onclick: newLink, disabled: phone.renewing,
                      title: "Replace the key in the phone links: earlier links and QR codes stop working" },
          icon("refresh"), "New phone link")))),
  h("div", { class: "phone-plain", id: "recv-phone-plain" }, icon("warn"),
    h("div", {}, h("strong", { text: "Local-network uploads are not encrypted" }),
      h("div", { class: "field-help", text: "Others on this network can see the files and the link. For private files, use the encrypted upload." }))),
  h("div", { class: "phone-secure stack-col", id: "recv-phone-secure" },
    h("div", {}, h("strong", { text: "Encrypted upload (via Internet)" }),
      h("div", { class: "field-help", text: "For a phone on any network. The remote link uses HTTPS; the tunnel provider (Cloudflare) terminates TLS, so it decrypts the upload before passing it on to this computer." })),
    ...remote,
    phone.remoteError ? h("div", { class: "field-error", id: "recv-remote-error", role: "alert", text: phone.remoteError }) : null));
}

async function startRemote() {
  phone = { ...phone, remoteBusy: true, remoteError: "" };
  paintPhone();
  let r = null;
  try {
    r = await call("phone_tunnel_start");
  } catch (err) {
    r = { ok: false, error: errorText(err) };
  }
  if (!phone.url) return; // the phone side stopped meanwhile
  phone = { ...phone, remoteBusy: false, remote: r && r.ok ? r.url : "", remoteError: r && r.ok ? "" : (r && r.error) || "The remote link could not open" };
  paintPhone();
}

async function stopRemote() {
  await tryCall(null, "phone_tunnel_stop");
  phone = { ...phone, remote: "", remoteError: "" };
  paintPhone();
}

async function newLink() {
  phone = { ...phone, renewing: true };
  paintPhone();
  let r = null;
  try {
    r = await call("new_phone_link");
  } catch (err) {
    r = { ok: false, error: errorText(err) };
  }
  if (!phone.url) return; // the phone side stopped meanwhile
  phone = { ...phone, renewing: false };
  if (r && r.ok) {
    // A link the answer leaves out was closed meanwhile.
    phone = { ...phone, url: r.url || phone.url, qr: r.url ? r.qr || "" : phone.qr, remote: r.remote || "" };
    if (r.warning) toast(r.warning, "error");
    else toast("New phone link ready: the old link no longer works");
  } else {
    toast((r && r.error) || "The phone link could not be replaced", "error");
  }
  paintPhone();
}
