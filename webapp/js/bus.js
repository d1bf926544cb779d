// The event channel's page end. The backend calls window.__qpOn once per event; listeners here
// keep their work small (store state, schedule a repaint), so a flood of progress events never
// blocks the page.

const listeners = new Map();

export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(fn);
}

export function dispatch(message) {
  if (!message || typeof message !== "object" || typeof message.event !== "string") return;
  for (const fn of listeners.get(message.event) || []) {
    try {
      fn(message.payload ?? null);
    } catch (err) {
      console.error(`handler of ${message.event} failed`, err);
    }
  }
}

export function install() {
  window.__qpOn = dispatch;
}
