// The secure random helpers: ranges, PINs, UUIDs and access keys.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/random.h"

namespace {

// Draws from the four-value range until all of -1, 0, 1 and 2 have appeared or 2000 tries pass.
// Missing a value over that many draws is very unlikely if draws spread over the range, so the set
// check shows that both ends are included. A one-value range gives that value, and a reversed
// range throws.
TEST(Random, IntCoversItsWholeRangeAndNothingElse) {
    std::set<int> seen;
    for (int i = 0; i < 2000 && seen.size() < 4; ++i) {
        const int v = core::secure_random_int(-1, 2);
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 2);
        seen.insert(v);
    }
    EXPECT_EQ(seen, (std::set<int>{-1, 0, 1, 2}));
    EXPECT_EQ(core::secure_random_int(7, 7), 7);
    EXPECT_THROW(core::secure_random_int(2, 1), std::invalid_argument);
}

TEST(Random, PinIsFourDigitsFrom1000) {
    for (int i = 0; i < 200; ++i) {
        const std::string pin = core::random_pin();
        ASSERT_EQ(pin.size(), 4u) << pin;
        EXPECT_GE(std::stoi(pin), 1000);
        EXPECT_LE(std::stoi(pin), 9999);
    }
}

TEST(Random, Uuid4IsCanonicalVersion4) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = core::uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(Random, TokenIsUrlSafe) {
    const std::regex form("[A-Za-z0-9_-]*");
    for (std::size_t n : {0u, 1u, 2u, 3u, 24u, 32u}) {
        const std::string t = core::random_token(n);
        // For n bytes, unpadded Base64 gives ceil(4n/3) characters: n=0 gives 0, n=1 gives 6/3=2,
        // n=2 gives 10/3=3, n=24 gives 98/3=32 and n=32 gives 130/3=43.
        EXPECT_EQ(t.size(), (4 * n + 2) / 3) << n;  // unpadded Base64 length
        EXPECT_TRUE(std::regex_match(t, form)) << t;
    }
    EXPECT_NE(core::random_token(32), core::random_token(32));
}

}  // namespace
