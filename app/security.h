// Encryption choices and memory: the two settings (security.json), the receivers known to encrypt
// (peers.json, and those learned this run from links and announcements), and the questions a send
// asks about an unencrypted receiver. One lock; no threads.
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
    Security() = default;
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
    // Empty when HOST:PORT may be sent to unencrypted (after asking); else why not, in the user's words.
    std::string plain_forbidden(const std::string& host, int port);
    // The receiver at HOST:PORT proved the PIN: remembered in peers.json as one that encrypts.
    void remember_secure(const std::string& host, int port);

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
    mutable std::mutex m_;  // guards everything below, and orders peers.json's read-modify-write
    std::condition_variable answered_;
    bool require_run_ = false;
    std::set<std::string> secure_targets_;  // HOST:PORT that must be encrypted (links, announcements)
    std::map<std::int64_t, std::shared_ptr<Question>> questions_;
    bool closing_ = false;
};

}  // namespace app
