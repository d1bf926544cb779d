// Api: the one backend object. The page (through the shell's bridge) and the command line call its
// public operations; it reports what happens on its threads through an EventSink.
//
// Split by concern: api.cpp (state, events, boot), receiver.cpp, receive_single.cpp, sender.cpp,
// history.cpp; later: account.cpp, phone.cpp, bridge.cpp, desktop operations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/event_sink.h"
#include "core/workers.h"
#include "core/byte_budget.h"
#include "core/json.h"
#include "core/nearby_list.h"
#include "core/nearby_message.h"
#include "core/receive_guard.h"

namespace net {
class Socket;
class Listener;
class NearbySocket;
class HttpServer;
}  // namespace net
namespace core {
class ServiceClient;
}  // namespace core
namespace premiere_bridge {
class PremiereBridge;
}  // namespace premiere_bridge
namespace phone_upload {
class PhoneUploadServer;
}  // namespace phone_upload
namespace phone_tunnel {
class PhoneTunnel;
}  // namespace phone_tunnel

namespace app {

using core::json;
class Desktop;
class BatchTable;

// Whether an offer's PIN is tested at all: not while its address, or every address together, has
// had too many wrong PINs within the last minute.

// An accept prompt whose sender left while it waited.
struct PromptWithdrawn : std::runtime_error {
    PromptWithdrawn(std::string rid_, std::string name_)
        : std::runtime_error("The sender left before the offer was answered"), rid(std::move(rid_)),
          name(std::move(name_)) {}
    std::string rid, name;
};

// Network text quoted in a log line is cut to this many characters.
inline constexpr std::size_t LOG_QUOTE_LIMIT = 300;

class Api {
public:
    explicit Api(EventSink* window = nullptr);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // The event channel's target; null drops every event.
    void set_window(EventSink* window) { this->window.store(window); }

    // ---- boot and identity ----
    json get_boot();
    json get_public_ip();
    std::string get_device();

    // ---- connection details ----
    std::string conn_text(const json& ip, const json& port, const json& pin, const json& public_ip = nullptr);
    json parse_conn(const json& text);

    // ---- receiving ----
    json start_listening(const json& folder, const json& pin, const json& port);
    json stop_listening();
    json answer_incoming(const json& rid, const json& ok);

    // ---- sending ----
    json path_info(const json& path);
    json send_file(const json& path, const json& ip, const json& port, const json& pin);

    // ---- encryption (security.cpp) ----
    // The answer to a send's `plain_peer` status: ok sends unencrypted, anything else cancels.
    json answer_plain(const json& id, const json& ok);
    // {"require_encryption", "never_send_plain"}, stored in security.json in the data folder.
    json get_security();
    json set_security(const json& settings);
    // `vantelo receive --require-encryption`: refuse plain senders for this run only.
    void set_require_encryption_for_run(bool on) { _require_encryption_run.store(on); }
    // HOST:PORT came from a "?e=1" link or a "sec" announcement: never sent to unencrypted.
    void require_encryption_to(const std::string& host, int port);
    // The command line found the receiver at HOST:PORT announced as `device`: a device that
    // encrypted before is never sent to unencrypted.
    void target_device(const std::string& host, int port, const std::string& device);
    // The "device" member of a message that came through the encrypted channel; empty when absent
    // or not an id.
    static std::string device_of(const json& message);

    // ---- running transfers (transfers.cpp) ----
    // Ends one running transfer, sending or receiving, by the id its events carry: only its
    // connection closes, the receiver keeps what arrived for a later resume, and the history
    // records it as cancelled.
    json cancel_transfer(const json& id);
    // Transfers running and offers waiting for an answer: what closing the window would stop.
    std::size_t work_in_progress();

    // ---- the machine's address (address_watch.cpp) ----
    // Watches the machine's address from now on: after a network change (Wi-Fi, VPN) the page
    // hears `address_changed` within a few seconds, and a running phone server's `phone_ready`
    // comes again with the new address. Tests give their own source and pace.
    void watch_address();
    void set_address_source(std::function<std::string()> source, std::chrono::milliseconds interval);

    // ---- nearby receivers (nearby.cpp) ----
    // The receivers heard on the local network, each with name, address, port, device, version,
    // last_seen and whether it is this device; `nearby_changed` tells of every change.
    json nearby();
    // Starts looking for them (once; the window and the command line's nearby and send by name).
    void watch_nearby();
    // Whether a listening receiver announces itself ("Visible to nearby devices", on by default,
    // remembered in the data folder); `vantelo receive --hidden` turns it off for one run.
    json get_nearby_visible();
    json set_nearby_visible(const json& on);
    void set_nearby_hidden(bool hidden) { _nearby_hidden.store(hidden); }
    // The name announced: the host name unless one was set (remembered in the data folder;
    // `vantelo receive --name` sets one for a single run). Result: name, host_name, custom.
    json get_nearby_name();
    json set_nearby_name(const json& name);
    void set_nearby_name_for_run(const std::string& name);
    void _nearby_reannounce();
    void _nearby_announce_start(int port);
    void _nearby_announce_stop();
    void _nearby_shutdown();

    // ---- history ----
    json get_history();
    json get_stats();
    json get_library();
    json clear_history();

    // ---- desktop (desktop_ops.cpp): dialogs, clipboard, browser, opening, file and disk facts ----
    // The shell's desktop; null means a PlainDesktop (no window).
    void set_desktop(Desktop* desktop) { _desktop.store(desktop); }
    json select_files();
    json select_folder();
    json select_folder_to_send();
    std::string get_clipboard();
    json set_clipboard(const json& text);
    json open_path(const json& path);
    json reveal_path(const json& path);
    json file_info(const json& path);
    json disk_free(const json& folder);
    json share_whatsapp(const json& text);
    json open_url(const json& url);
    std::string start_view();
    void setup_dnd();
    Desktop& _desk();
    std::atomic<Desktop*> _desktop{nullptr};

    // ---- account (account.cpp): sign-in, presence heartbeat, notices, transfer reports ----
    json login(const json& email, const json& password);
    json logout();
    json google_login();
    // Where service requests go; the build's API_BASE unless set (tests point it at a stand-in).
    void set_service(const core::ServiceClient& service);
    // Pauses between heartbeats (60 s) and between announcement checks (300 s); tests shorten them.
    void set_account_intervals(std::chrono::milliseconds heartbeat, std::chrono::milliseconds notices);
    void _finish_google(const json& data);
    void _start_heartbeat();
    bool _do_hb();
    void _start_extras();
    void _server_log(const std::string& direction, const std::string& name, std::int64_t size,
                     const std::string& endpoint, const std::string& status, bool is_folder, std::int64_t count);

    // ---- editor bridge (bridge.cpp) ----
    json premiere_status();
    json _bridge_state();
    void _bridge_start();
    // The bridge's port (8771); tests use 0 for a free one. Takes effect at the next _bridge_start.
    void set_bridge_port(int port);

    // ---- phone upload and remote link (phone.cpp) ----
    json phone_tunnel_start();
    json phone_tunnel_stop();
    // Replaces the phone access key: links with the old key stop working at once, on the network and
    // through the remote link. Returns the new phone address and QR code while the phone server runs,
    // and the new remote link while one is open.
    json new_phone_link();
    void _phone_start();
    void _phone_stop();
    void _phone_event(const std::string& event, const json& payload);
    void _phone_log(const std::string& msg);
    std::string _tunnel_link(const std::string& base);
    // The phone server's port (8770); tests use 0 for a free one. Set before the first listening.
    void set_phone_port(int port);
    // Where the tunnel looks for its tool: find_cloudflared unless set (tests supply a stand-in).
    void set_tunnel_finder(std::function<std::optional<std::string>()> find);
    // Off: listening starts no phone server (the command line's --no-phone).
    void set_phone_enabled(bool enabled) { _phone_enabled.store(enabled); }
    // Ends the remote link and the phone server and waits for its request threads; run by ~Api.
    void _phone_shutdown();
    void _tunnel_close(bool disallow);

    // ---- internal, used across the Api's own files and by tests ----
    void _emit(const std::string& event, const json& payload = nullptr) noexcept;
    void _emit_progress(const std::string& event, const std::string& name, std::int64_t done,
                        std::int64_t size, std::int64_t base, double t0, std::int64_t id = 0) noexcept;
    // A transfer that Cancel can reach: opened with its id (a send's socket follows once connected;
    // a receive is opened with its own), closed before its socket closes.
    void _transfer_open(std::int64_t id, net::Socket* receiving = nullptr);
    void _transfer_attach(std::int64_t id, net::Socket* sock);
    void _transfer_close(std::int64_t id);
    bool _transfer_cancelled(std::int64_t id);
    // A new id for a transfer (sends and receives share the sequence).
    std::int64_t _new_transfer_id() { return _send_seq.fetch_add(1) + 1; }
    // Runs an accepted receive's data phase under a new transfer id. An end other than completion
    // is told to the page (`recv_end`) and to the sender (its reason in the closing message); a
    // cancelled one is recorded and ends quietly, any other failure goes on to the connection's
    // handler.
    struct ReceiveItem {
        std::string label;
        std::int64_t total = 0;
        bool is_folder = false;
        std::int64_t count = 1;
    };
    void _receive_tracked(net::Socket& conn, const std::string& peer_ip, const ReceiveItem& item,
                          const std::function<void(std::int64_t id)>& body);
    bool _logged_in();
    void _log(const std::string& msg) noexcept;

    static std::string _safe_rel(const json& rel);

    std::filesystem::path _hist_path();
    json _load_hist();
    void _add_hist(const std::string& direction, const std::string& name, const json& size,
                   const std::string& endpoint, const std::string& status, const std::string& path = "",
                   bool is_folder = false, const json& count = 1, const json& batch = nullptr,
                   const std::string& batch_label = "", bool secure = false);

    // Manifest of a local file or folder, in sending order.
    // Kept small, since a folder may hold hundreds of thousands of files: the full path is derived.
    struct FileEntry {
        std::string rel;  // as offered: components joined by "/"
        std::int64_t size = 0;
        std::string tid;
        std::string local_rel;  // the path below the folder where it differs from `rel` (a "\\" in a name)
    };
    struct Manifest {
        std::string root;
        bool is_folder = false;
        std::filesystem::path base;  // the folder sent, or the file itself
        // A deque: a hundred thousand entries grow without being copied to ever larger blocks.
        std::deque<FileEntry> files;
    };
    static Manifest _build_manifest(const std::filesystem::path& path);

    // Idle time-out of a connection waiting for its peer (5 minutes); tests shorten it.
    void set_idle_timeout(std::chrono::milliseconds t) { _idle_timeout.store(t); }
    // Longest wait for a new connection's whole offer (60 seconds); tests shorten it.
    void set_offer_deadline(std::chrono::milliseconds t) { _offer_deadline.store(t); }

    // Lets the owner wait for the background threads (sends, connections) to end.
    core::Workers& workers() { return _workers; }

    // True once the Api has begun to close: background starts do nothing, and waits end.
    bool closing() const { return _closing.load(); }

    // The sign-in record (null when signed out).
    json auth_record();

private:
    // ---- receiver internals (receiver.cpp, receive_single.cpp) ----
    void _accept_loop(std::shared_ptr<net::Listener> listener);
    void _handle_incoming(net::Socket& conn, const std::string& peer_ip, int peer_port);
    // An offer whose sender proved the PIN: read whole (`frame` is its text, held in `share`) and received.
    void _serve_offer(net::Socket& conn, const std::string& peer, const std::string& peer_ip, std::string& frame,
                      core::BudgetShare& share);
    void _recv_batch(net::Socket& conn, const std::string& peer, const std::string& peer_ip, const json& offer,
                     BatchTable& table);
    void _recv_single(net::Socket& conn, const std::string& peer, const std::string& peer_ip, const json& offer);
    // Raises the accept prompt and waits for the answer. While it waits, a sender that goes away
    // withdraws the prompt: PromptWithdrawn, which the connection's handler reports as the event
    // `incoming_closed` once the item is free again.
    bool _ask(const std::string& peer, const std::string& name, std::int64_t size, std::int64_t free_bytes,
              bool fits, bool is_folder = false, const net::Socket* conn = nullptr);
    void _listener_failed(const std::shared_ptr<net::Listener>& listener, const std::string& error);
    std::filesystem::path _move_into_place(const std::filesystem::path& source, const std::filesystem::path& folder,
                                           const std::string& name);
    bool _claim_item(const std::filesystem::path& item);
    void _release_item(const std::filesystem::path& item);
    void _track(net::Socket* s);
    void _untrack(net::Socket* s);

    // ---- sender internals (sender.cpp) ----
    void _send_worker(std::string path, json ip, json port, json pin, std::int64_t id);

    // ---- encryption internals (security.cpp) ----
    // Empty when HOST:PORT may be sent to unencrypted (after asking); else why not, in the user's words.
    std::string _plain_forbidden(const std::string& host, int port);
    // A peer proved the PIN: its address (the receiver's HOST:PORT, when sending) and its device id
    // (when it told one inside the channel) are remembered in peers.json as encrypting. Empty parts
    // are not recorded.
    void _remember_secure(const std::string& host, int port, const std::string& device);
    bool _require_encryption();
    // Asks (`ask` tells the page, once the answer can be taken) and waits for answer_plain(id) for
    // at most PLAIN_ANSWER_WAIT, or until the send is cancelled; true only for a yes.
    bool _wait_plain_answer(std::int64_t id, const std::function<void()>& ask);
    // A failed proof or wrong plain PIN: counted against the address and logged.
    void _wrong_pin(const std::string& peer, const std::string& peer_ip);
    // The PIN's budget is spent: logged and told to the page once.
    void _pin_retired();

    // ---- account internals (account.cpp) ----
    std::shared_ptr<const core::ServiceClient> _service();
    void _heartbeat_loop(std::uint64_t generation);
    void _notices_loop();
    void _wake_account_loops();
    // Retires the waiting callback server, if any: stopped at once, destroyed later (see account.cpp).
    void _retire_oauth();
    // Ends the account threads' pauses and stops the callback servers and the bridge; run by ~Api.
    void _stop_online();

    struct Pending {
        bool raised = false;
        bool ok = false;
        std::condition_variable cv;
    };

public:
    // ---- state (fields in constructor order) ----
    std::atomic<EventSink*> window{nullptr};
    std::atomic<bool> listening{false};

private:
    mutable std::mutex _auth_lock;
    json auth;  // guarded by _auth_lock
    mutable std::mutex _listen_lock;
    std::shared_ptr<net::Listener> server_sock;  // guarded by _listen_lock
    std::mutex _pending_lock;
    std::map<std::string, std::shared_ptr<Pending>> _pending;
    std::map<std::int64_t, std::shared_ptr<Pending>> _plain_questions;  // guarded by _pending_lock
    std::atomic<bool> _hb_stop{true};
    std::string _listen_folder;  // guarded by _listen_lock
    std::string _listen_pin;     // guarded by _listen_lock
    std::mutex _hist_lock;

    // Engine bookkeeping beyond the listed fields.
    std::atomic<std::chrono::milliseconds> _idle_timeout{std::chrono::minutes(5)};
    std::atomic<std::chrono::milliseconds> _offer_deadline{std::chrono::seconds(60)};
    // Bytes of offers whose PIN has not been checked yet, all connections together.
    core::ByteBudget _offer_budget{128u << 20};
    std::mutex _start_lock;    // listening starts, stops and failures, one at a time
    std::mutex _dest_lock;     // choosing a destination and moving into it
    core::ItemClaims _items;   // part files and staging folders held by a connection
    core::PinGuard _pin_guard; // wrong PINs per remote address and in all
    core::PinBudget _pin_budget;  // wrong PINs since the PIN was set
    std::atomic<bool> _require_encryption_run{false};
    std::mutex _secure_lock;  // guards the two below
    std::set<std::string> _secure_targets;  // HOST:PORT that must be encrypted (links, announcements)
    std::map<std::string, std::string> _target_devices;  // HOST:PORT -> device id, from the command line
    std::mutex _conns_lock;    // open connections, shut down when Api goes away
    std::set<net::Socket*> _conns;
    std::atomic<bool> _closing{false};
    // Raised with _closing: requests to the outside (service, public address) end at once.
    std::shared_ptr<std::atomic<bool>> _cancel_requests = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> _rid_seq{0};
    std::atomic<std::int64_t> _send_seq{0};  // ids of transfers, for their events and for Cancel
    struct ActiveTransfer {
        net::Socket* sock = nullptr;
        bool cancelled = false;
        bool receiving = false;  // Cancel stops only its reading: it still tells the sender why
    };
    std::mutex _active_lock;
    std::map<std::int64_t, ActiveTransfer> _active;
    void _address_loop();
    std::mutex _nearby_lock;  // guards the five below
    std::string _nearby_name_override;
    core::NearbyList _nearby;
    std::shared_ptr<net::NearbySocket> _announce_sock;
    core::NearbyMessage _announce_msg;
    std::shared_ptr<net::NearbySocket> _find_sock;
    std::atomic<bool> _nearby_watching{false};
    std::atomic<bool> _nearby_hidden{false};
    std::atomic<bool> _address_watching{false};
    std::mutex _address_lock;  // guards the two below
    std::function<std::string()> _address_source;
    std::chrono::milliseconds _address_interval{std::chrono::seconds(3)};

    // ---- account state (account.cpp) ----
    std::mutex _account_lock;  // guards the three fields below
    std::shared_ptr<const core::ServiceClient> _service_client;
    std::shared_ptr<net::HttpServer> oauth_httpd;
    std::vector<std::shared_ptr<net::HttpServer>> _oauth_retired;  // stopped, answers may still be going out
    std::atomic<bool> _extras_started{false};
    std::atomic<std::uint64_t> _hb_generation{0};  // only the newest heartbeat loop keeps running
    std::atomic<std::chrono::milliseconds> _hb_interval{std::chrono::seconds(60)};
    std::atomic<std::chrono::milliseconds> _notice_interval{std::chrono::seconds(300)};
    std::mutex _wake_lock;  // with _wake: ends the loops' pauses at logout and at destruction
    std::condition_variable _wake;

    // ---- editor bridge state (bridge.cpp) ----
    std::mutex _bridge_lock;  // guards the two fields below
    std::shared_ptr<premiere_bridge::PremiereBridge> _bridge;  // null: not running
    int _bridge_port = 8771;  // premiere_bridge::BRIDGE_PORT

    // ---- phone state (phone.cpp) ----
    // The server is made at the first start and kept: requests it is serving when listening stops
    // finish on their own threads. "Phone on" is the server running.
    std::mutex _phone_lock;  // guards _phone and _phone_port
    std::shared_ptr<phone_upload::PhoneUploadServer> _phone;
    int _phone_port = 8770;  // phone_upload::DEFAULT_PORT
    std::atomic<bool> _phone_enabled{true};
    std::mutex _tunnel_lock;  // guards the four fields below
    std::shared_ptr<phone_tunnel::PhoneTunnel> _tunnel;  // null: no remote link
    std::function<std::optional<std::string>()> _tunnel_finder;
    std::shared_future<json> _tunnel_wait;  // valid while a start waits: later calls share its outcome
    bool _tunnel_allowed = false;           // the phone server runs, so a link may open

    core::Workers _workers;  // last member: destroyed first, after the destructor has woken every thread
};

}  // namespace app
