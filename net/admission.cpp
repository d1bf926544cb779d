/*
 * Tracks admitted connections oldest first, with a count per address, all under one mutex. admit
 * keeps within the per-address and total limits by evicting the oldest untrusted connection, or
 * refuses when none can be evicted. An evicted ticket leaves `order_` at once but counts in
 * `closing_` until its owner releases it. Tickets reach the budget through a weak pointer, so
 * their calls do nothing once the Admission is gone.
 */
#include "net/admission.h"

#include <algorithm>

#include "platform/socket.h"

namespace net {

void Admission::Ticket::trust() noexcept {
    if (auto owner = owner_.lock()) owner->trust(*this);
}

void Admission::Ticket::release() noexcept {
    if (auto owner = owner_.lock()) owner->release(*this);
}

void Admission::Ticket::on_evict(std::function<void()> mark) noexcept {
    auto owner = owner_.lock();
    if (!owner) return;
    // Set under the budget's lock, because eviction reads `mark_` under that same lock.
    std::lock_guard lk(owner->m_);
    mark_ = std::move(mark);
}

std::list<Admission::Ticket*>::iterator Admission::oldest_untrusted(const std::string* address) {
    // `order_` is oldest first, so the first match is the oldest.
    return std::find_if(order_.begin(), order_.end(), [&](const Ticket* t) {
        return !t->trusted_ && (address == nullptr || t->address_ == *address);
    });
}

std::shared_ptr<Admission::Ticket> Admission::admit(const std::string& address, platform::NativeSocket fd) {
    std::lock_guard lk(m_);
    auto evict = [&](std::list<Ticket*>::iterator it) {
        Ticket* victim = *it;
        // Shut down, not closed: the owning thread wakes, fails its read and releases the ticket.
        if (victim->mark_) victim->mark_();
        platform::shutdown_socket(victim->fd_, platform::Direction::both);
        victim->evicted_ = true;
        ++closing_;
        --per_address_[victim->address_];
        if (per_address_[victim->address_] == 0) per_address_.erase(victim->address_);
        order_.erase(it);
    };
    // With `total` 40, a newcomer is refused once open plus closing connections reach 50.
    if (static_cast<int>(order_.size()) + closing_ >= limits_.total + limits_.total / 4) return nullptr;
    const int from_address = per_address_.count(address) ? per_address_[address] : 0;
    // At the per-address limit, that address's own oldest untrusted connection makes room; if it
    // has none, the newcomer is refused.
    if (from_address >= limits_.per_address) {
        auto it = oldest_untrusted(&address);
        if (it == order_.end()) return nullptr;
        evict(it);
    }
    // After a per-address eviction, `order_` is one shorter, so this check may pass without a
    // second eviction.
    if (static_cast<int>(order_.size()) >= limits_.total) {
        auto it = oldest_untrusted(nullptr);
        if (it == order_.end()) return nullptr;
        evict(it);
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->owner_ = weak_from_this();
    ticket->address_ = address;
    ticket->fd_ = fd;
    order_.push_back(ticket.get());
    ++per_address_[address];
    return ticket;
}

void Admission::trust(Ticket& t) noexcept {
    std::lock_guard lk(m_);
    t.trusted_ = true;
}

void Admission::release(Ticket& t) noexcept {
    std::lock_guard lk(m_);
    // Release runs at most once; the destructor calls it again after any explicit release.
    if (t.released_) return;
    t.released_ = true;
    // An evicted ticket already left `order_` and `per_address_`, so only `closing_` goes down.
    if (t.evicted_) {
        --closing_;
        return;
    }
    order_.remove(&t);
    if (--per_address_[t.address_] <= 0) per_address_.erase(t.address_);
}

int Admission::open_connections() const {
    std::lock_guard lk(m_);
    // Connections still closing after eviction are not counted.
    return static_cast<int>(order_.size());
}

}  // namespace net
