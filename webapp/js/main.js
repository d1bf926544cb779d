// Start-up: hook the event channel first, build the screens, then ask the backend for the state
// the page needs (events sent before the hook existed are gone, so nothing is assumed).
import { $ } from "./dom.js";
import { fillIcons } from "./icons.js";
import * as bus from "./bus.js";
import { tryCall } from "./api.js";
import * as store from "./state.js";
import { initNav, showView, viewFromText } from "./nav.js";
import { initLog } from "./log.js";
import { initNotices } from "./notices.js";
import { initIncoming } from "./incoming.js";
import * as receive from "./receive.js";
import * as send from "./send.js";
import { initHistory, reload as reloadHistory } from "./history.js";
import { initLibrary } from "./library.js";
import * as settings from "./settings.js";
import * as account from "./account.js";

bus.install();

function badge(id, count) {
  const el = $(id);
  el.hidden = !count;
  el.textContent = count ? String(count) : "";
}

let receiving = 0;
let prompts = 0;
const paintReceiveBadge = () => badge("#badge-receive", receiving + prompts);

fillIcons();
initNav();
initLog();
initNotices();
account.initAccount();
initIncoming({ onPendingChange: (n) => { prompts = n; paintReceiveBadge(); } });
receive.initReceive({ onActivity: (n) => { receiving = n; paintReceiveBadge(); } });
send.initSend({ onActivity: (n) => badge("#badge-send", n) });
initHistory();
initLibrary();
settings.initSettings();
showView("receive");

async function boot() {
  const info = await tryCall(null, "get_boot");
  if (info) {
    store.set({ boot: info, pin: String(info.pin || "") });
    $("#version-text").textContent = `Vantelo ${info.version}`;
    receive.applyBoot(info);
    send.applyBoot(info);
    account.applyBoot(info);
  }
  const view = viewFromText(await tryCall("", "start_view"));
  if (view) showView(view);
  settings.applyBoot();
  reloadHistory();
  tryCall(null, "get_public_ip").then((ip) => store.set({ publicIp: ip || null }));
}

boot().finally(() => {
  document.documentElement.dataset.ready = "true";
});
