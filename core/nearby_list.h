// The receivers a sender has heard, bounded so that a flood costs little and cannot push anyone else
// out: at most PER_SOURCE entries from one address (that address's oldest makes room) and MAX_ENTRIES
// in all (the one heard longest ago makes room). Not thread-safe: its owner guards it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/nearby_message.h"

namespace core {

class NearbyList {
public:
    static constexpr std::size_t PER_SOURCE = 8;  // a few receivers on one machine, never a flood
    static constexpr std::size_t MAX_ENTRIES = 256;
    static constexpr double FORGET_AFTER = 16.0;  // seconds: three announcements missed

    struct Entry {
        std::string name, address;
        int port = 0;
        std::string device, version;
        double last_seen = 0;
        bool self = false;
        bool sec = false;  // announced as encrypting
    };

    // An announce or goodbye heard from `address` at `now` (seconds). A goodbye removes an entry only
    // when its device is the one announced there. True when what the list shows changed.
    bool heard(const NearbyMessage& m, const std::string& address, double now, const std::string& own_device);
    // Drops the entries not heard from for FORGET_AFTER seconds; true when any went.
    bool forget_silent(double now);
    // By name, then address and port.
    std::vector<Entry> entries() const;

private:
    using Key = std::pair<std::string, int>;  // address, port
    void make_room(const std::string& address);

    std::map<Key, Entry> _entries;
};

}  // namespace core
