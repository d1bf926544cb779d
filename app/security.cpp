#include "app/security.h"

#include <chrono>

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

json Security::get() const {
    const json s = stored_object(security_path());
    return json{{"require_encryption", s.value("require_encryption", json(false)) == true},
                {"never_send_plain", s.value("never_send_plain", json(false)) == true}};
}

json Security::set(const json& settings) {
    json s = get();
    if (settings.is_object()) {
        for (const char* key : {"require_encryption", "never_send_plain"})
            if (settings.contains(key)) s[key] = as_bool(settings[key]);
    }
    core::_save_json(security_path(), s, true);
    return get();
}

void Security::set_require_encryption_for_run(bool on) {
    std::lock_guard lk(m_);
    require_run_ = on;
}

bool Security::require_encryption() const {
    {
        std::lock_guard lk(m_);
        if (require_run_) return true;
    }
    return as_bool(get()["require_encryption"]);
}

void Security::require_encryption_to(const std::string& host, int port) {
    std::lock_guard lk(m_);
    // Bounded: announcements come from anyone on the network. A flood that fills it only leaves later
    // receivers "preferred": the sender still tries encryption first and asks before sending plain.
    if (secure_targets_.size() < 4096) secure_targets_.insert(endpoint(host, port));
}

std::string Security::device_of(const json& message) {
    const auto it = message.find("device");
    if (it == message.end() || !it->is_string()) return {};
    const auto& id = it->get_ref<const std::string&>();
    return id.size() <= DEVICE_ID_LIMIT ? id : std::string();
}

void Security::target_device(const std::string& host, int port, const std::string& device) {
    if (device.empty() || device.size() > DEVICE_ID_LIMIT) return;
    std::lock_guard lk(m_);
    target_devices_[endpoint(host, port)] = device;
}

std::string Security::plain_forbidden(const std::string& host, int port) {
    const std::string key = endpoint(host, port);
    // The devices said to be at HOST:PORT: by the nearby receivers heard now, and by the command
    // line's own look-up. An announcement proves nothing, but a false one only makes this stricter.
    std::set<std::string> devices = devices_at_ ? devices_at_(host, port) : std::set<std::string>();
    bool required = as_bool(get()["never_send_plain"]);
    {
        std::lock_guard lk(m_);
        required = required || secure_targets_.count(key) > 0;
        if (const auto it = target_devices_.find(key); it != target_devices_.end()) devices.insert(it->second);
        bool seen = remembered("endpoints").contains(key);
        const json known = remembered("devices");
        for (const auto& d : devices) seen = seen || known.contains(d);
        if (seen) return "This receiver used encryption before; not sending unencrypted";
    }
    if (!required) return {};
    return "This receiver did not answer securely. It may be an older version, or someone may be interfering. "
           "Nothing was sent.";
}

void Security::remember_secure(const std::string& host, int port, const std::string& device) {
    std::lock_guard lk(m_);
    json endpoints = remembered("endpoints"), devices = remembered("devices");
    if (!host.empty()) remember(endpoints, endpoint(host, port));
    if (!device.empty()) remember(devices, device);
    core::_save_json(peers_path(), json{{"endpoints", endpoints}, {"devices", devices}}, true);
}

json Security::answer_plain(const json& id_arg, const json& ok) {
    const auto id = as_int(id_arg);
    std::lock_guard lk(m_);
    const auto it = id ? questions_.find(*id) : questions_.end();
    if (it == questions_.end()) return json{{"ok", false}, {"error", "That send is not waiting for an answer"}};
    it->second->ok = as_bool(ok);
    it->second->answered = true;
    answered_.notify_all();
    return json{{"ok", true}};
}

bool Security::wait_plain_answer(std::int64_t id, const std::function<void()>& ask,
                                 const std::function<bool()>& cancelled) {
    auto question = std::make_shared<Question>();
    {
        std::lock_guard lk(m_);
        if (closing_) return false;
        questions_[id] = question;
    }
    ask();
    std::unique_lock lk(m_);
    const auto until = std::chrono::steady_clock::now() + PLAIN_ANSWER_WAIT;
    // Cancel is looked at four times a second.
    while (!answered_.wait_for(lk, std::chrono::milliseconds(250), [&] { return question->answered || closing_; })) {
        if (std::chrono::steady_clock::now() >= until) break;
        lk.unlock();
        const bool stop = cancelled();
        lk.lock();
        if (stop) break;
    }
    questions_.erase(id);
    return question->answered && question->ok;
}

void Security::stop() {
    std::lock_guard lk(m_);
    closing_ = true;
    answered_.notify_all();
}

}  // namespace app
