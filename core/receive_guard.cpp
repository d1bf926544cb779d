/*
 * Implements the receiver's guards: the PIN's form and comparison, a rate limiter per address and
 * over all addresses with a slow lane, a failure budget per PIN, and claims on items. Each class
 * keeps its state behind its own mutex, and every member takes that lock first, so any
 * connection's thread may call them. PinGuard::gate decides whether and when a PIN test may run,
 * and note_wrong and note_proven feed the outcome back into it. PinBudget counts failures on its
 * own through begin_test and end_test.
 */
#include "core/receive_guard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>

#include "core/format.h"
#include "core/names.h"

namespace core {

bool valid_pin(const std::string& pin) {
    return pin.size() >= 3 && pin.size() <= 8 &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool pin_matches(const std::string& given, const std::string& expected) {
    // Hashing first means CRYPTO_memcmp compares digests, so its constant time reveals nothing
    // about how long a right prefix of the PIN was.
    const std::string a = sha1_hex(given), b = sha1_hex(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

PinGate PinGuard::gate(const std::string& peer_ip, bool* attack_began, std::chrono::milliseconds* wait) {
    std::lock_guard lk(lock_);
    const double now = now_seconds();
    *wait = std::chrono::milliseconds(0);
    // Drops this address's failures older than the window. Example: failures at 0, 10, 20, 30 and
    // 40 s lock the address; at 61 s the one at 0 ages out, 4 remain, and the address is open
    // again. An entry emptied here is erased, so no entry stays empty.
    if (auto it = per_address_.find(peer_ip); it != per_address_.end()) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() > WINDOW_SECONDS) times.pop_front();
        if (times.empty())
            per_address_.erase(it);
        else if (static_cast<int>(times.size()) >= LIMIT_PER_ADDRESS)
            return PinGate::address_locked;
    }
    while (!all_.empty() && now - all_.front() > WINDOW_SECONDS) all_.pop_front();
    // Below 30 recent failures overall, every peer is tested at once. Clearing under_attack_ lets
    // the next flood report its start again.
    if (static_cast<int>(all_.size()) < LIMIT_ALL) {
        under_attack_ = false;
        return PinGate::open;
    }
    // attack_began may be null, and it is only ever set, never cleared.
    if (!under_attack_ && attack_began) *attack_began = true;
    under_attack_ = true;
    // Proven addresses skip the slow lane, but the per-address lock above still applied to them.
    if (std::find(proven_.begin(), proven_.end(), peer_ip) != proven_.end()) return PinGate::open;
    using seconds = std::chrono::duration<double>;
    // The turn is the lane's next free moment, or now if the lane is idle. Example: free at now+3
    // s gives a 3000 ms wait and moves the lane to now+5 s. A turn more than 20 s ahead is refused
    // without reserving anything.
    const double turn = std::max(now, lane_free_at_);
    if (seconds(turn - now) > SLOW_MAX_WAIT) return PinGate::lane_full;
    lane_free_at_ = turn + seconds(SLOW_GAP).count();
    *wait = std::chrono::ceil<std::chrono::milliseconds>(seconds(turn - now));
    return PinGate::slowed;
}

void PinGuard::note_wrong(const std::string& peer_ip) {
    std::lock_guard lk(lock_);
    const double now = now_seconds();
    // operator[] creates the entry, so each entry in the map has at least one time. That keeps
    // back() below valid.
    per_address_[peer_ip].push_back(now);
    all_.push_back(now);
    // Addresses are remembered only while they have recent failures: the global limit lets at most
    // 30 new ones in a minute, and those whose failures have all aged out are dropped here.
    if (per_address_.size() > 64) {
        // Only when more than 64 addresses are held, removes those whose newest failure has left
        // the window.
        for (auto it = per_address_.begin(); it != per_address_.end();)
            it = now - it->second.back() > WINDOW_SECONDS ? per_address_.erase(it) : std::next(it);
    }
}

void PinGuard::note_proven(const std::string& peer_ip) {
    std::lock_guard lk(lock_);
    // Moves a known address to the newest end, so each address appears once and the oldest drops
    // first past PROVEN_LIMIT.
    if (const auto it = std::find(proven_.begin(), proven_.end(), peer_ip); it != proven_.end()) proven_.erase(it);
    proven_.push_back(peer_ip);
    if (proven_.size() > PROVEN_LIMIT) proven_.pop_front();
}

void PinBudget::set_pin(const std::string& pin) {
    std::lock_guard lk(lock_);
    // The same PIN keeps its spent failures. Tests already under way stay counted in testing_
    // across a change.
    if (pin == pin_) return;
    pin_ = pin;
    failures_ = 0;
}


bool PinBudget::retired(const std::string& pin) const {
    std::lock_guard lk(lock_);
    // Only the current PIN can be retired; an old PIN's exhausted budget is forgotten once set_pin
    // changes it.
    return failures_ >= LIMIT && pin == pin_;
}

bool PinBudget::begin_test() {
    std::lock_guard lk(lock_);
    // Tests in flight count as if they had failed. Example: 8 failures and 2 tests under way
    // refuse a third.
    if (failures_ + testing_ >= LIMIT) return false;
    ++testing_;
    return true;
}

bool PinBudget::end_test(const std::string& pin, bool failed) {
    std::lock_guard lk(lock_);
    --testing_;
    // failures_ grows only when the test failed and the PIN is still the current one. Because
    // begin_test caps failures and tests together at LIMIT, the count reaches LIMIT exactly once
    // per PIN.
    return failed && pin == pin_ && ++failures_ == LIMIT;
}

bool ItemClaims::claim(const std::filesystem::path& item) {
    std::lock_guard lk(lock_);
    // The insert fails when the item is already held, and that failure is what claim returns.
    return busy_.insert(item).second;
}

void ItemClaims::release(const std::filesystem::path& item) {
    std::lock_guard lk(lock_);
    // Releasing an item that is not held does nothing.
    busy_.erase(item);
}

}  // namespace core
