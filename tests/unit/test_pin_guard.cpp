// The lock of guessing addresses, and the slow lane everyone else shares under a flood of guesses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/receive_guard.h"

using std::chrono::milliseconds;

namespace {

core::PinGate gate(core::PinGuard& g, const std::string& ip, milliseconds* wait = nullptr, bool* began = nullptr) {
    milliseconds w{-1};
    bool b = false;
    const core::PinGate r = g.gate(ip, &b, &w);
    if (wait) *wait = w;
    if (began) *began = b;
    return r;
}

}  // namespace

TEST(PinGuard, FiveWrongPinsLockOnlyThatAddress) {
    core::PinGuard g;
    for (int i = 0; i < core::PinGuard::LIMIT_PER_ADDRESS; ++i) {
        EXPECT_EQ(gate(g, "10.0.0.1"), core::PinGate::open) << i;
        g.note_wrong("10.0.0.1");
    }
    EXPECT_EQ(gate(g, "10.0.0.1"), core::PinGate::address_locked);
    milliseconds wait;
    EXPECT_EQ(gate(g, "10.0.0.2", &wait), core::PinGate::open);
    EXPECT_EQ(wait, milliseconds(0));
}

TEST(PinGuard, AFloodOfGuessesSlowsStrangersDownInALaneOfBoundedLengthButNotProvenSenders) {
    core::PinGuard g;
    g.note_proven("10.9.9.9");
    for (int i = 0; i < core::PinGuard::LIMIT_ALL; ++i) g.note_wrong("10.1.0." + std::to_string(i));

    // Strangers take turns SLOW_GAP apart, the first at once, until a turn would be further away than
    // SLOW_MAX_WAIT; only the first call tells that the slowing down began.
    const auto gap = core::PinGuard::SLOW_GAP;
    const int turns = static_cast<int>(core::PinGuard::SLOW_MAX_WAIT / gap) + 1;
    for (int k = 0; k < turns; ++k) {
        milliseconds wait;
        bool began = false;
        ASSERT_EQ(gate(g, "10.2.0." + std::to_string(k), &wait, &began), core::PinGate::slowed) << k;
        EXPECT_EQ(began, k == 0) << k;
        // The clock moves on between calls, so a turn may come a few milliseconds sooner.
        EXPECT_LE(wait, k * gap) << k;
        EXPECT_GE(wait, k * gap - milliseconds(500)) << k;
    }
    EXPECT_EQ(gate(g, "10.2.1.1"), core::PinGate::lane_full);

    // A sender that proved the PIN before is not made to wait; a guessing address stays locked.
    milliseconds wait;
    EXPECT_EQ(gate(g, "10.9.9.9", &wait), core::PinGate::open);
    EXPECT_EQ(wait, milliseconds(0));
    for (int i = 0; i < core::PinGuard::LIMIT_PER_ADDRESS; ++i) g.note_wrong("10.3.0.1");
    EXPECT_EQ(gate(g, "10.3.0.1"), core::PinGate::address_locked);
}
