// What every receiver of this product does before it writes a byte: the PIN check that tells an
// attacker nothing through its timing, the lockout of addresses (and, under a flood, of everyone)
// that keep guessing, and the claim that lets one connection at a time hold a part file or
// staging folder. Both windows' receivers use these, so neither has faults the other has fixed.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace core {

// A PIN a receiver may listen with: 3 to 8 decimal digits, as the connection text can carry it, and
// never none at all. Listening with any other is refused with PIN_RULE.
bool valid_pin(const std::string& pin);
inline constexpr const char* PIN_RULE = "PIN must be 3-8 digits";

// Compares digests, so the time taken tells nothing about how much of the PIN was right.
bool pin_matches(const std::string& given, const std::string& expected);

// open: test the PIN now. slowed: test it once the wait given has passed. address_locked: refuse
// "Wrong PIN" untested. lane_full: refuse "Busy" untested.
enum class PinGate { open, slowed, address_locked, lane_full };

// Wrong PINs within the last minute: 5 from one address lock that address until the oldest ages
// out. 30 from all addresses together slow everyone down rather than shut them out: addresses that
// proved the PIN before (note_proven) go on as before, the others share a slow lane of one PIN test
// every SLOW_GAP, waiting at most SLOW_MAX_WAIT for their turn. An honest sender at a new address
// still gets in, a few seconds later; a flood of guesses gets one every two seconds, and the PIN's
// budget (PinBudget) retires the PIN long before guessing could win.
class PinGuard {
public:
    static constexpr int LIMIT_PER_ADDRESS = 5;
    static constexpr int LIMIT_ALL = 30;
    static constexpr double WINDOW_SECONDS = 60.0;
    static constexpr std::chrono::milliseconds SLOW_GAP{2000};
    // Well inside the offer deadline and a sender's wait for the answer.
    static constexpr std::chrono::milliseconds SLOW_MAX_WAIT{20000};

    // Whether an offer from `peer_ip` may have its PIN tested, and when: under slowed, `*wait` is how
    // long to wait first (its turn in the lane is taken by this call). A refused attempt is neither
    // tested nor counted, so the lock ends on time. `attack_began` becomes true only on the call
    // where the slowing down begins (to log it once).
    PinGate gate(const std::string& peer_ip, bool* attack_began, std::chrono::milliseconds* wait);
    void note_wrong(const std::string& peer_ip);
    // `peer_ip` proved the PIN; the most recent PROVEN_LIMIT such addresses are remembered.
    void note_proven(const std::string& peer_ip);
    static constexpr std::size_t PROVEN_LIMIT = 256;

private:
    std::mutex lock_;
    std::map<std::string, std::deque<double>> per_address_;
    std::deque<double> all_;
    bool under_attack_ = false;
    double lane_free_at_ = 0;  // when the slow lane's next turn begins
    std::deque<std::string> proven_;  // oldest first, each once
};

// Wrong PINs since the PIN was set, from any addresses: the budget bounds what guessing can win in a
// PIN's whole lifetime (10 in 10,000 for four digits), where rate limits only slow it.
class PinBudget {
public:
    static constexpr int LIMIT = 10;
    // The PIN listened with from now on; a different one starts a fresh budget, the same one keeps
    // what it has spent.
    void set_pin(const std::string& pin);
    // Whether `pin` is the one whose budget is spent.
    bool retired(const std::string& pin) const;
    // A test of the PIN may begin: not once failures and the tests under way together reach the
    // limit, so many connections at once cannot test more PINs than the budget has left.
    bool begin_test();
    // The test begun has ended; a failure counts against `pin` (not when the PIN has changed since).
    // True only on the failure that spends the budget (to tell it once).
    bool end_test(const std::string& pin, bool failed);

private:
    mutable std::mutex lock_;
    std::string pin_;
    int failures_ = 0;
    int testing_ = 0;
};
inline constexpr const char* PIN_RETIRED = "Too many wrong PINs: this PIN no longer works — choose a new one";

// Part files and staging folders held by a connection: a second connection for the same item is
// answered "Busy" instead of writing into it at the same time.
class ItemClaims {
public:
    bool claim(const std::filesystem::path& item);
    void release(const std::filesystem::path& item);

private:
    std::mutex lock_;
    std::set<std::filesystem::path> busy_;
};

}  // namespace core
