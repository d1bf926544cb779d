// Encryption choices and memory: the two settings (security.json), the peers known to encrypt
// (peers.json: addresses and device ids; and those learned this run from links and announcements),
// and the questions a send asks about an unencrypted receiver. One lock; no threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/json.h"

namespace app {

using core::json;

class Security {
public:
    // `devices_at` names the devices heard announcing themselves at HOST:PORT (the nearby list); it is
    // called with no lock of this component held, and may be null.
    using DevicesAt = std::function<std::set<std::string>(const std::string& host, int port)>;
    explicit Security(DevicesAt devices_at = nullptr) : devices_at_(std::move(devices_at)) {}
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;

    // {"require_encryption", "never_send_plain"}, stored in security.json in the data folder.
    json get() const;
    json set(const json& settings);
    // `vantelo receive --require-encryption`: refuse plain senders for this run only.
    void set_require_encryption_for_run(bool on);
    // Whether this receiver refuses unencrypted senders.
    bool require_encryption() const;

    // HOST:PORT came from a "?e=1" link or a "sec" announcement: never sent to unencrypted.
    void require_encryption_to(const std::string& host, int port);
    // The command line found the receiver at HOST:PORT announced as `device`: a device that
    // encrypted before is never sent to unencrypted.
    void target_device(const std::string& host, int port, const std::string& device);
    // The "device" member of a message that came through the encrypted channel; empty when absent
    // or not an id.
    static std::string device_of(const json& message);
    // Empty when HOST:PORT may be sent to unencrypted (after asking); else why not, in the user's words.
    std::string plain_forbidden(const std::string& host, int port);
    // A peer proved the PIN: its address (the receiver's HOST:PORT, when sending) and its device id
    // (when it told one inside the channel) are remembered in peers.json as encrypting. Empty parts
    // are not recorded.
    void remember_secure(const std::string& host, int port, const std::string& device);

    // The answer to a send's `plain_peer` status: ok sends unencrypted, anything else cancels.
    json answer_plain(const json& id, const json& ok);
    // Asks (`ask` tells the page, once the answer can be taken) and waits for answer_plain(id) for at
    // most five minutes, until `cancelled()` holds, or until stop(); true only for a yes.
    bool wait_plain_answer(std::int64_t id, const std::function<void()>& ask, const std::function<bool()>& cancelled);
    // Every question waiting now and later ends unanswered.
    void stop();

private:
    struct Question {
        bool answered = false;
        bool ok = false;
    };
    const DevicesAt devices_at_;
    mutable std::mutex m_;  // guards everything below, and orders peers.json's read-modify-write
    std::condition_variable answered_;
    bool require_run_ = false;
    std::set<std::string> secure_targets_;  // HOST:PORT that must be encrypted (links, announcements)
    std::map<std::string, std::string> target_devices_;  // HOST:PORT -> device id, from the command line
    std::map<std::int64_t, std::shared_ptr<Question>> questions_;
    bool closing_ = false;
};

}  // namespace app
