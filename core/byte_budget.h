// A number of bytes shared by many connections, taken as their bytes arrive and given back when they
// are done: it bounds what connections that have not yet proved themselves may hold in memory at once.
#pragma once

#include <cstddef>
#include <mutex>

namespace core {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    // False, and nothing taken, when `n` more would pass the limit.
    bool take(std::size_t n) {
        std::lock_guard lk(m_);
        if (n > limit_ - used_) return false;
        used_ += n;
        return true;
    }
    void give(std::size_t n) {
        std::lock_guard lk(m_);
        used_ -= n < used_ ? n : used_;
    }
    std::size_t used() const {
        std::lock_guard lk(m_);
        return used_;
    }

private:
    mutable std::mutex m_;
    const std::size_t limit_;
    std::size_t used_ = 0;
};

// One connection's share of a budget, given back when it goes away or is released.
class BudgetShare {
public:
    explicit BudgetShare(ByteBudget* budget) : budget_(budget) {}
    ~BudgetShare() { release(); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    bool take(std::size_t n) {
        if (!budget_) return true;
        if (!budget_->take(n)) return false;
        held_ += n;
        return true;
    }
    void release() {
        if (budget_) budget_->give(held_);
        held_ = 0;
    }

private:
    ByteBudget* budget_;
    std::size_t held_ = 0;
};

}  // namespace core
