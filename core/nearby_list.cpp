/*
 * Keeps the receivers heard, keyed by address and port. heard() adds, refreshes or removes one
 * entry per announce or goodbye and calls make_room before each insertion so the bounds hold;
 * forget_silent() ages entries out by last_seen; entries() returns a sorted copy. All timing comes
 * from the caller's `now`, so heard and forget_silent need the same clock.
 */
#include "core/nearby_list.h"

#include <algorithm>
#include <tuple>

namespace core {

namespace {

template <typename It>
bool older(const It& a, const It& b) {
    return a->second.last_seen < b->second.last_seen;
}

}  // namespace

// One pass finds the oldest entry overall and the oldest from `address`, counting that address's
// entries. With 8 entries from one address, a ninth replaces that address's stalest even when the
// list has room.
void NearbyList::make_room(const std::string& address) {
    auto oldest_from = _entries.end(), oldest = _entries.end();
    std::size_t from_address = 0;
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if (oldest == _entries.end() || older(it, oldest)) oldest = it;
        if (it->first.first != address) continue;
        ++from_address;
        if (oldest_from == _entries.end() || older(it, oldest_from)) oldest_from = it;
    }
    // An address that fills its share replaces its own; only a full list takes from others.
    if (from_address >= PER_SOURCE) _entries.erase(oldest_from);
    else if (_entries.size() >= MAX_ENTRIES) _entries.erase(oldest);
}

bool NearbyList::heard(const NearbyMessage& m, const std::string& address, double now, const std::string& own_device) {
    // Entries are found by address and port, not by device, so a new device on the same port
    // reuses the entry.
    const Key key{address, m.port};
    auto it = _entries.find(key);
    if (m.kind == "goodbye") {
        // A goodbye naming another device than the one announced at this key removes nothing and
        // reports no change.
        if (it == _entries.end() || it->second.device != m.device) return false;
        _entries.erase(it);
        return true;
    }
    // A query, or any other kind, leaves the list unchanged.
    if (m.kind != "announce") return false;
    const bool added = it == _entries.end();
    if (added) {
        make_room(address);
        it = _entries.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    // Compared before the overwrite; address and port come from the key, so a refresh that only
    // moves last_seen returns false.
    const bool changed = added || e.name != m.name || e.version != m.version || e.device != m.device || e.sec != m.sec;
    e = Entry{m.name, address, m.port, m.device, m.version, now, m.device == own_device, m.sec};
    return changed;
}

bool NearbyList::forget_silent(double now) {
    // Strictly greater: an entry heard at 100 is kept at 116 and dropped at 116.5.
    return std::erase_if(_entries, [&](const auto& kv) { return now - kv.second.last_seen > FORGET_AFTER; }) > 0;
}

std::vector<NearbyList::Entry> NearbyList::entries() const {
    std::vector<Entry> list;
    list.reserve(_entries.size());
    for (const auto& [key, e] : _entries) list.push_back(e);
    // Map order is address then port; the name leads here.
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.name, a.address, a.port) < std::tie(b.name, b.address, b.port);
    });
    return list;
}

}  // namespace core
