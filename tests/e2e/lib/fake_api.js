// A stand-in for the shell's window.api, injected before the page's scripts. Every call is
// recorded in window.__calls; answers come from window.__fake (set by the test through
// window.__fakeSetup before the page loads, or changed later). A value that is a function is
// called with the arguments; a value with `reject` makes the call fail.
(() => {
  const setup = window.__fakeSetup || {};
  const state = {
    listening: false,
    clipboard: setup.clipboard ?? "",
    history: setup.history ?? [],
    security: { require_encryption: false, never_send_plain: false },
  };
  const defaults = {
    get_boot: () => ({ version: "1.2.0", logged_in: false, user: null, local_ip: "192.168.1.20",
                       default_folder: "/home/ada/Downloads", default_port: 51888, pin: "4821", hostname: "ada-laptop" }),
    get_public_ip: () => "203.0.113.7",
    get_device: () => "2f6c1f3e-9a43-4d7e-8c1b-0a1b2c3d4e5f",
    start_view: () => "",
    start_listening: (folder, pin, port) => { state.listening = true; return { ok: true, port: Number(port) }; },
    stop_listening: () => { state.listening = false; return { ok: true }; },
    answer_incoming: () => ({ ok: true }),
    path_info: (p) => {
      const name = String(p).split("/").filter(Boolean).pop();
      return /\.\w+$/.test(name)
        ? { name, size: 5242880, human: "5.0 MB", is_folder: false, count: 1 }
        : { name, size: 73400320, human: "70.0 MB", is_folder: true, count: 12 };
    },
    select_folder_to_send: () => "/home/ada/Photos",
    send_file: () => ({ ok: true }),
    answer_plain: () => ({ ok: true }),
    get_security: () => state.security,
    set_security: (s) => {
      state.security = { require_encryption: Boolean(s && s.require_encryption), never_send_plain: Boolean(s && s.never_send_plain) };
      return state.security;
    },
    cancel_transfer: () => ({ ok: true }),
    nearby: () => [],
    get_nearby_visible: () => true,
    set_nearby_visible: (on) => ({ ok: true, visible: Boolean(on) }),
    get_nearby_name: () => ({ name: "ada-laptop", host_name: "ada-laptop", custom: false }),
    set_nearby_name: (name) => ({ ok: true, name: String(name).trim() || "ada-laptop" }),
    conn_text: (ip, port, pin, pub) => {
      const main = pub || ip;
      const lines = ["🔴 Vantelo connection link",
        "Bu linki programda 'Gonder' ekraninda 'Panodan Yapistir' ile kullan:", "",
        `🔗 vantelo://${main}:${port}/${pin}?e=1`, "", `(Manual: IP ${main} · Port ${port} · PIN ${pin})`];
      if (pub && pub !== ip) lines.push(`🏠 Same-network IP: ${ip}`);
      return lines.join("\n");
    },
    parse_conn: (text) => {
      const m = /vantelo:\/\/(\d+\.\d+\.\d+\.\d+):(\d{2,5})[/:](\d{3,8})/i.exec(String(text || ""));
      return m ? { ip: m[1], port: m[2], pin: m[3] } : {};
    },
    open_url: () => ({ ok: true }),
    select_files: () => ["/home/ada/report.pdf"],
    select_folder: () => "/home/ada/Incoming",
    share_whatsapp: () => ({ ok: true }),
    get_clipboard: () => state.clipboard,
    set_clipboard: (t) => { state.clipboard = String(t); return { ok: true }; },
    setup_dnd: () => null,
    open_path: () => ({ ok: true }),
    reveal_path: () => ({ ok: true }),
    file_info: () => null,
    disk_free: () => ({ free: 120 * 2 ** 30, total: 476 * 2 ** 30, free_h: "120.0 GB", total_h: "476.0 GB" }),
    get_history: () => state.history,
    get_stats: () => {
      const done = state.history.filter((e) => e.status === "completed");
      const bytes = done.reduce((n, e) => n + e.size, 0);
      return { sent: done.filter((e) => e.dir === "send").length, recv: done.filter((e) => e.dir === "recv").length,
               failed: state.history.length - done.length, total_bytes: bytes, total_h: `${(bytes / 2 ** 20).toFixed(1)} MB`,
               count: state.history.length };
    },
    get_library: () => state.history.filter((e) => e.status === "completed").map((e) => ({ ...e, exists: !e.path.includes("gone") })),
    clear_history: () => { state.history = []; return { ok: true }; },
    login: () => ({ success: false, message: "E-posta veya sifre hatali" }),
    logout: () => ({ ok: true }),
    google_login: () => ({ ok: true }),
    phone_tunnel_start: () => ({ ok: true, url: "https://calm-river-1234.trycloudflare.com/?k=abc" }),
    phone_tunnel_stop: () => ({ ok: true }),
    new_phone_link: () => ({ ok: true, url: "http://192.168.1.20:8770/?k=fresh&v=1.2.0", qr: "<svg xmlns='http://www.w3.org/2000/svg'><path d='M1 1h5v5H1z'/></svg>" }),
    premiere_status: () => ({ running: true, port: 8771, panel: "never", seen_ago: null }),
  };
  window.__fake = Object.assign({}, defaults, setup.answers || {});
  window.__fakeState = state;
  window.__calls = [];
  window.api = {};
  for (const name of Object.keys(defaults)) {
    window.api[name] = (...args) => {
      window.__calls.push({ name, args });
      const answer = window.__fake[name];
      return new Promise((resolve, reject) => {
        const settle = () => {
          try {
            const value = typeof answer === "function" ? answer(...args) : answer;
            if (value && value.reject) reject(new Error(value.reject));
            else resolve(value === undefined ? null : value);
          } catch (err) {
            reject(err);
          }
        };
        const delay = (setup.delays || {})[name];
        if (delay) setTimeout(settle, delay);
        else settle();
      });
    };
  }
})();
