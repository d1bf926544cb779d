// The account area in the top bar and the sign-in dialog: e-mail sign-in, browser sign-in and
// sign-out, with the online indicator fed by `online` events.
import { h, $, clear, busy } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { call, tryCall, errorText } from "./api.js";
import { openModal, toast } from "./ui.js";

let user = null;
let signedIn = false;
let online = null; // null until the first heartbeat
let closeDialog = null;
const listeners = [];

export function onAccountChange(fn) {
  listeners.push(fn);
}

export function account() {
  return { signedIn, user, online };
}

export function initAccount() {
  on("auth", (p) => {
    if (!p || !p.logged_in) return;
    setUser(true, p.user || {});
    if (closeDialog) closeDialog();
    toast(`Signed in as ${displayName(user)}`);
  });
  on("online", (p) => {
    online = p === true;
    paint();
  });
  paint();
}

export function applyBoot(boot) {
  setUser(!!boot.logged_in, boot.user || null);
}

function setUser(isIn, u) {
  signedIn = isIn;
  user = isIn ? u || {} : null;
  if (!isIn) online = null;
  paint();
}

export function displayName(u) {
  if (!u) return "";
  const full = [u.first_name, u.last_name].filter(Boolean).join(" ").trim();
  return full || u.name || u.email || "Signed in";
}

function initials(u) {
  const name = displayName(u);
  const parts = name.split(/[\s@.]+/).filter(Boolean);
  return ((parts[0] || "?")[0] + (parts[1] ? parts[1][0] : "")).toUpperCase();
}

function paint() {
  const root = $("#account");
  clear(root);
  if (!signedIn) {
    root.append(h("button", { class: "btn btn-outline btn-small", id: "account-signin", onclick: openSignIn }, icon("user"), "Sign in"));
  } else {
    const state = online === null ? "" : online ? "Online" : "Offline";
    root.append(
      h("span", { class: "avatar", id: "account-avatar", dataset: { online: online === null ? "unknown" : String(online) },
                  title: state || "Checking connection…" },
        initials(user), h("span", { class: "presence", "aria-hidden": "true" })),
      h("div", { class: "account-who" },
        h("strong", { id: "account-name", text: displayName(user) }),
        h("span", { id: "account-state", text: [user && user.email, state].filter(Boolean).join(" · ") })),
      h("button", { class: "btn btn-ghost btn-small", id: "account-signout", onclick: signOut }, "Sign out"));
  }
  for (const fn of listeners) fn();
}

async function signOut() {
  await tryCall(null, "logout");
  setUser(false, null);
  toast("Signed out");
}

export function openSignIn() {
  if (closeDialog) return;
  const email = h("input", { class: "input", id: "signin-email", type: "email", autocomplete: "username", placeholder: "you@example.com" });
  const password = h("input", { class: "input", id: "signin-password", type: "password", autocomplete: "current-password" });
  const error = h("div", { class: "field-error", id: "signin-error", role: "alert" });
  const submit = h("button", { class: "btn btn-primary btn-wide", id: "signin-submit", type: "submit" }, "Sign in");
  const browser = h("button", { class: "btn btn-wide", id: "signin-browser", type: "button" }, icon("globe"), "Continue in the browser");
  const waiting = h("div", { class: "status-line", id: "signin-waiting", dataset: { tone: "busy" }, hidden: true },
    h("span", { class: "spinner", "aria-hidden": "true" }), "Finish signing in in your browser; this window updates by itself.");

  const form = h("form", { class: "stack-col", novalidate: true },
    h("div", { class: "field" }, h("label", { for: "signin-email", text: "E-mail" }), email),
    h("div", { class: "field" }, h("label", { for: "signin-password", text: "Password" }), password),
    error, submit);
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    error.textContent = "";
    if (!email.value.trim() || !password.value) {
      error.textContent = "Enter your e-mail and password.";
      return;
    }
    await busy(submit, async () => {
      try {
        const r = await call("login", email.value.trim(), password.value);
        if (r && r.success) {
          setUser(true, r.user || {});
          closeDialog();
          toast(`Signed in as ${displayName(user)}`);
        } else {
          error.textContent = (r && r.message) || "Sign-in failed.";
          password.select();
        }
      } catch (err) {
        error.textContent = errorText(err);
      }
    });
  });
  browser.addEventListener("click", async () => {
    error.textContent = "";
    await busy(browser, async () => {
      try {
        const r = await call("google_login");
        if (r && r.ok) waiting.hidden = false;
        else error.textContent = (r && r.error) || "The browser sign-in could not start.";
      } catch (err) {
        error.textContent = errorText(err);
      }
    });
  });

  closeDialog = openModal({
    label: "Sign in",
    onEscape: (c) => c(),
    onClose: () => { closeDialog = null; },
    build: (c) => [
      h("div", { class: "dialog-head" },
        h("span", { class: "ext" }, icon("user")),
        h("div", {}, h("h2", { text: "Sign in to Vantelo" }),
          h("div", { class: "dialog-sub", text: "Optional: transfers work without an account." }))),
      form,
      h("div", { class: "divider", text: "or" }),
      browser, waiting,
      h("div", { class: "dialog-foot" }, h("button", { class: "btn btn-ghost", type: "button", text: "Close", onclick: c })),
    ],
  });
}
