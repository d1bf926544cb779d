// Display formatting on the page. Sizes follow the backend's own steps of 1024.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function human(n) {
  let value = Number(n) || 0;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

export function speed(bytesPerSecond) {
  return `${human(bytesPerSecond)}/s`;
}

export function eta(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return "…";
  const s = Math.round(seconds);
  if (s < 60) return `${s} s left`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s left`;
  return `${Math.floor(m / 60)} h ${m % 60} min left`;
}

export function clock(date = new Date()) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

// A history time (seconds since the epoch): relative when recent, a date otherwise.
export function when(ts, now = Date.now()) {
  const t = Number(ts) * 1000;
  if (!Number.isFinite(t) || t <= 0) return "";
  const diff = Math.max(0, (now - t) / 1000);
  if (diff < 60) return "just now";
  if (diff < 3600) return `${Math.floor(diff / 60)} min ago`;
  if (diff < 86400) return `${Math.floor(diff / 3600)} h ago`;
  return new Date(t).toLocaleDateString([], { year: "numeric", month: "short", day: "numeric" });
}

export function fullTime(ts) {
  const t = Number(ts) * 1000;
  return Number.isFinite(t) && t > 0 ? new Date(t).toLocaleString() : "";
}

export function fileCount(n) {
  const count = Number(n) || 0;
  return count === 1 ? "1 file" : `${count} files`;
}
