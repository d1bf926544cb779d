// Calls into the backend. The shell provides window.api with one promise-returning function per
// operation; a call that fails (a dialog that could not open, a lost bridge) rejects.

export async function call(name, ...args) {
  const api = window.api;
  const fn = api && api[name];
  if (typeof fn !== "function") throw new Error(`The operation ${name} is not available`);
  return fn.apply(api, args);
}

// Like call, but a failure gives `fallback` and is written to the console.
export async function tryCall(fallback, name, ...args) {
  try {
    return await call(name, ...args);
  } catch (err) {
    console.error(`${name} failed`, err);
    return fallback;
  }
}

export function errorText(err) {
  if (!err) return "Something went wrong";
  if (typeof err === "string") return err;
  return err.message || String(err);
}
