// Encryption choices and memory: the two settings (security.json), the peers known to encrypt
// (peers.json: addresses and device ids; and those learned this run from links and announcements),
// the answer to a plain receiver, and the count of wrong PINs.

#include "app/api.h"
#include "app/json_args.h"
#include "core/data_dir.h"
#include "core/format.h"
#include "core/json_file.h"

namespace app {

namespace {

// A send waiting for the user's answer about an unencrypted receiver gives up after this.
constexpr auto PLAIN_ANSWER_WAIT = std::chrono::minutes(5);
// Addresses and devices remembered as encrypting, each; the oldest are forgotten beyond this.
constexpr std::size_t REMEMBERED_PEERS = 256;
// Device ids are the ones nearby announcements carry (at most 64 characters).
constexpr std::size_t DEVICE_ID_LIMIT = 64;

std::filesystem::path security_path() { return core::app_data_dir() / "security.json"; }
std::filesystem::path peers_path() { return core::app_data_dir() / "peers.json"; }

json stored_object(const std::filesystem::path& path) {
    const auto stored = core::_load_json(path);
    return stored && stored->is_object() ? *stored : json::object();
}

std::string endpoint(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// {"endpoints": {"HOST:PORT": seconds}, "devices": {"DEVICE ID": seconds}}: when each was last seen
// encrypting.
json remembered(const char* kind) {
    json peers = stored_object(peers_path());
    const auto it = peers.find(kind);
    return it != peers.end() && it->is_object() ? *it : json::object();
}

void remember(json& seen, const std::string& key) {
    seen[key] = core::now_seconds();
    while (seen.size() > REMEMBERED_PEERS) {
        auto oldest = seen.begin();
        for (auto it = seen.begin(); it != seen.end(); ++it)
            if (it->is_number() && (!oldest->is_number() || *it < *oldest)) oldest = it;
        seen.erase(oldest);
    }
}

}  // namespace

json Api::get_security() {
    const json s = stored_object(security_path());
    return json{{"require_encryption", s.value("require_encryption", json(false)) == true},
                {"never_send_plain", s.value("never_send_plain", json(false)) == true}};
}

json Api::set_security(const json& settings) {
    json s = get_security();
    if (settings.is_object()) {
        for (const char* key : {"require_encryption", "never_send_plain"})
            if (settings.contains(key)) s[key] = as_bool(settings[key]);
    }
    core::_save_json(security_path(), s, true);
    return get_security();
}

bool Api::_require_encryption() {
    return _require_encryption_run.load() || as_bool(get_security()["require_encryption"]);
}

void Api::require_encryption_to(const std::string& host, int port) {
    std::lock_guard lk(_secure_lock);
    // Bounded: announcements come from anyone on the network. A flood that fills it only leaves later
    // receivers "preferred": the sender still tries encryption first and asks before sending plain.
    if (_secure_targets.size() < 4096) _secure_targets.insert(endpoint(host, port));
}

std::string Api::device_of(const json& message) {
    const auto it = message.find("device");
    if (it == message.end() || !it->is_string()) return {};
    const auto& id = it->get_ref<const std::string&>();
    return id.size() <= DEVICE_ID_LIMIT ? id : std::string();
}

void Api::target_device(const std::string& host, int port, const std::string& device) {
    if (device.empty() || device.size() > DEVICE_ID_LIMIT) return;
    std::lock_guard lk(_secure_lock);
    _target_devices[endpoint(host, port)] = device;
}

std::string Api::_plain_forbidden(const std::string& host, int port) {
    const std::string key = endpoint(host, port);
    // The devices said to be at HOST:PORT: by the nearby receivers heard now, and by the command
    // line's own look-up. An announcement proves nothing, but a false one only makes this stricter.
    std::set<std::string> devices;
    {
        std::lock_guard lk(_nearby_lock);
        for (const auto& r : _nearby.entries())
            if (r.address == host && r.port == port && !r.device.empty()) devices.insert(r.device);
    }
    bool required = as_bool(get_security()["never_send_plain"]);
    {
        std::lock_guard lk(_secure_lock);
        required = required || _secure_targets.count(key) > 0;
        if (const auto it = _target_devices.find(key); it != _target_devices.end()) devices.insert(it->second);
    }
    {
        std::lock_guard lk(_hist_lock);
        bool seen = remembered("endpoints").contains(key);
        const json known = remembered("devices");
        for (const auto& d : devices) seen = seen || known.contains(d);
        if (seen) return "This receiver used encryption before; not sending unencrypted";
    }
    if (!required) return {};
    return "This receiver did not answer securely. It may be an older version, or someone may be interfering. "
           "Nothing was sent.";
}

void Api::_remember_secure(const std::string& host, int port, const std::string& device) {
    // The history's lock also orders this file's read-modify-write among this process's transfers.
    std::lock_guard lk(_hist_lock);
    json endpoints = remembered("endpoints"), devices = remembered("devices");
    if (!host.empty()) remember(endpoints, endpoint(host, port));
    if (!device.empty()) remember(devices, device);
    core::_save_json(peers_path(), json{{"endpoints", endpoints}, {"devices", devices}}, true);
}

json Api::answer_plain(const json& id_arg, const json& ok) {
    const auto id = as_int(id_arg);
    std::lock_guard lk(_pending_lock);
    const auto it = id ? _plain_questions.find(*id) : _plain_questions.end();
    if (it == _plain_questions.end()) return json{{"ok", false}, {"error", "That send is not waiting for an answer"}};
    it->second->ok = as_bool(ok);
    it->second->raised = true;
    it->second->cv.notify_all();
    return json{{"ok", true}};
}

bool Api::_wait_plain_answer(std::int64_t id, const std::function<void()>& ask) {
    auto question = std::make_shared<Pending>();
    {
        std::lock_guard lk(_pending_lock);
        if (_closing.load()) return false;
        _plain_questions[id] = question;
    }
    ask();
    std::unique_lock lk(_pending_lock);
    const auto until = std::chrono::steady_clock::now() + PLAIN_ANSWER_WAIT;
    // Cancel and closing are looked at four times a second.
    while (!question->cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return question->raised; })) {
        if (_closing.load() || std::chrono::steady_clock::now() >= until) break;
        lk.unlock();
        const bool cancelled = _transfer_cancelled(id);
        lk.lock();
        if (cancelled) break;
    }
    _plain_questions.erase(id);
    return question->raised && question->ok;
}

void Api::_wrong_pin(const std::string& peer, const std::string& peer_ip) {
    _pin_guard.note_wrong(peer_ip);
    _log(peer + " · yanlis PIN");
}

void Api::_pin_retired() {
    _log(core::PIN_RETIRED);
    _emit("pin_retired", json{{"msg", core::PIN_RETIRED}});
}

}  // namespace app
