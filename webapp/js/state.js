// What several screens share: the boot information and whether the computer listens.

const state = {
  boot: null,
  publicIp: undefined, // undefined: not asked yet; null: no answer
  listening: false,
  port: null,
  pin: "",
};

const subscribers = new Set();

export function get() {
  return state;
}

export function set(patch) {
  Object.assign(state, patch);
  for (const fn of subscribers) fn(state);
}

export function subscribe(fn) {
  subscribers.add(fn);
}
