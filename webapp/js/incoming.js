// The accept dialog: one per `incoming` event, shown one at a time in arrival order. The sender
// waits until the user answers; only `incoming_closed` (the sender has gone) withdraws a prompt.
// An offer that says how it came (`secure`) shows a lock line, or the warning for a plain sender.
import { h } from "./dom.js";
import { icon } from "./icons.js";
import { on } from "./bus.js";
import { call, errorText } from "./api.js";
import { openModal, toast } from "./ui.js";

const queue = [];
let showing = false;
let current = null;  // { rid, withdraw } of the dialog on screen
let onCount = () => {};

export function initIncoming({ onPendingChange }) {
  onCount = onPendingChange || onCount;
  on("incoming", (p) => {
    if (!p || typeof p !== "object" || p.rid === undefined) return;
    queue.push(p);
    onCount(pending());
    next();
  });
  on("incoming_closed", (p) => {
    if (!p || p.rid === undefined) return;
    const waiting = queue.findIndex((o) => o.rid === p.rid);
    if (waiting >= 0) {
      const [gone] = queue.splice(waiting, 1);
      onCount(pending());
      toast(`The sender of ${gone.name || "an offer"} left before an answer.`);
    } else if (current && current.rid === p.rid) {
      current.withdraw();
    }
  });
}

export function pending() {
  return queue.length + (showing ? 1 : 0);
}

function next() {
  if (showing || !queue.length) return;
  showing = true;
  const offer = queue.shift();
  const fits = offer.fits !== false;
  let answered = false;

  const finish = (close) => {
    answered = true;
    close();
    showing = false;
    current = null;
    onCount(pending());
  };
  const answer = async (ok, close) => {
    if (answered) return;
    finish(close);
    try {
      await call("answer_incoming", offer.rid, ok);
    } catch (err) {
      toast(`Could not answer: ${errorText(err)}`, "error");
    }
    next();
  };

  const kind = offer.is_folder ? "folder" : "file";
  let closeDialog = () => {};
  current = {
    rid: offer.rid,
    withdraw: () => {
      if (answered) return;
      finish(closeDialog);
      toast(`The sender of ${offer.name || "this offer"} left before an answer.`);
      next();
    },
  };
  closeDialog = openModal({
    label: `Incoming ${kind}`,
    initialFocus: fits ? "[data-answer='accept']" : "[data-answer='decline']",
    onEscape: (close) => answer(false, close),
    build: (close) => [
      h("div", { class: "dialog-head" },
        h("span", { class: "ext" }, icon(offer.is_folder ? "folder" : "file")),
        h("div", {},
          h("h2", { text: `Incoming ${kind}` }),
          h("div", { class: "dialog-sub", text: `${offer.peer || "Someone"} wants to send you this ${kind}.` }))),
      h("dl", { class: "dialog-facts" },
        h("dt", { text: "Name" }), h("dd", { class: "offer-name", text: offer.name || "" }),
        h("dt", { text: "Size" }), h("dd", { class: "offer-size", text: offer.size_h || "" }),
        h("dt", { text: "From" }), h("dd", { class: "mono", text: offer.peer || "" }),
        h("dt", { text: "Free space" }), h("dd", { class: "offer-free", text: offer.free_h || "" })),
      securityLine(offer.secure),
      fits ? null : h("div", { class: "dialog-warn", role: "alert" }, icon("warn"),
        h("span", { text: `Not enough free space: this needs ${offer.size_h || "more"} but only ${offer.free_h || "less"} is free. The transfer will be refused even if you accept.` })),
      h("div", { class: "dialog-foot" },
        queue.length ? h("span", { class: "dialog-queue", text: `${queue.length} more waiting` }) : null,
        h("button", { class: "btn", dataset: { answer: "decline" }, text: "Decline", onclick: () => answer(false, close) }),
        h("button", { class: "btn btn-primary", dataset: { answer: "accept" }, text: "Accept", onclick: () => answer(true, close) })),
    ],
  });
}

function securityLine(secure) {
  if (secure === true) {
    return h("div", { class: "dialog-secure", role: "note" }, icon("lock"),
      h("span", { text: "Encrypted: the sender proved the PIN, and nothing of this transfer can be read on the network" }));
  }
  if (secure === false) {
    return h("div", { class: "dialog-plain", role: "note" }, icon("warn"),
      h("span", { text: "Unencrypted sender (older version): the PIN and files crossed the network in plain text" }));
  }
  return null;
}
