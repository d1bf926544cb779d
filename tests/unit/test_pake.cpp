// The PIN key exchange against published vectors, its refusal of unusable shares, PIN spelling, and
// the key schedule's known answers.
#include <gtest/gtest.h>

#include <string>

#include "core/pake.h"

namespace {

using namespace core::pake;

// Checks the PIN key exchange against fixed hex vectors, using helpers that turn hex into bytes
// and results back into lowercase hex; unhex reads two digits at a time and drops a trailing odd
// digit. Each Cpace side, built for one Role, gives its share() and then finish() with the other
// side's share and associated data. finish yields the session key and spends the side's scalar, so
// any later finish throws std::logic_error. A share refused with BadShare spends the scalar too.
// Keys agree only when both sides used the same PIN text, and the transcript hash and key schedule
// are pinned to fixed digests.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Each byte becomes its high nibble then its low nibble from the lowercase digit table, so 0xAB
// gives "ab" and the output is always twice the input's length.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Views the array's bytes as chars, so fixed-size results such as shares reuse the string overload
// above.
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& a) {
    return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// A fixed scalar makes the exchange use the vector's own value instead of a fresh random one. The
// decoded bytes are copied from the start of the secret.
Secret<SCALAR_SIZE> scalar(std::string_view hex_text) {
    Secret<SCALAR_SIZE> s;
    const std::string b = unhex(hex_text);
    std::copy(b.begin(), b.end(), s.bytes.begin());
    return s;
}

// draft-irtf-cfrg-cpace-21, Appendix B.3: CPACE-RISTR255-SHA512.
const std::string PRS = "Password";
const std::string CI = unhex("0b415f696e69746961746f720b425f726573706f6e646572");
const std::string SID = unhex("7e4b4791d6a8ef019b936c79fb7f2c57");
// The expected generator_string output for these inputs with 128 as its last argument, kept as hex
// for comparison.
constexpr std::string_view GENERATOR_STRING =
    "11435061636552697374726574746f3235350850617373776f726464"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000180b415f696e69746961746f"
    "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
    "2c57";
constexpr std::string_view G = "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56";
constexpr std::string_view YA_SCALAR = "da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08";
constexpr std::string_view YA = "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
constexpr std::string_view YB_SCALAR = "d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d";
constexpr std::string_view YB = "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
constexpr std::string_view ISK_IR =
    "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
    "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447";

TEST(Pake, DraftStringUtilities) {
    // Appendix A.1.2 and A.1.4: one-byte and two-byte lengths.
    EXPECT_EQ(hex(lv_cat({"1234", "5", "", "678"})), "043132333401350003363738");
    // Bytes 0..126 go into bytes127 and byte 127 into bytes128. The next line makes bytes128 hold
    // 0..127, so the two strings sit on either side of the point where one length byte stops being
    // enough.
    std::string bytes127, bytes128;
    for (int i = 0; i < 128; ++i) (i < 127 ? bytes127 : bytes128).push_back(static_cast<char>(i));
    bytes128 = bytes127 + bytes128;
    EXPECT_EQ(hex(lv_cat({bytes127})), "7f" + hex(bytes127));
    // 128 needs two length bytes: its low seven bits (zero) with the high bit set give 80, then
    // the remaining 1 gives 01.
    EXPECT_EQ(hex(lv_cat({bytes128})), "8001" + hex(bytes128));
    EXPECT_EQ(hex(generator_string("CPaceRistretto255", PRS, CI, SID, 128)), GENERATOR_STRING);
}

TEST(Pake, DraftVectorsForRistretto255) {
    EXPECT_EQ(hex(calculate_generator(PRS, CI, SID)), G);
    // The associated data strings and fixed scalars make both shares reproducible. Each finish
    // gets the other side's share and associated data, so the initiator passes "ADb" and the
    // responder "ADa".
    Cpace a(Role::initiator, PRS, CI, SID, "ADa", scalar(YA_SCALAR));
    Cpace b(Role::responder, PRS, CI, SID, "ADb", scalar(YB_SCALAR));
    EXPECT_EQ(hex(a.share()), YA);
    EXPECT_EQ(hex(b.share()), YB);
    const std::string ya = unhex(YA), yb = unhex(YB);
    // Both roles must reach the same key from the swapped shares.
    EXPECT_EQ(hex(a.finish(yb, "ADb").view()), ISK_IR);
    EXPECT_EQ(hex(b.finish(ya, "ADa").view()), ISK_IR);
    EXPECT_THROW(a.finish(yb, "ADb"), std::logic_error);  // the scalar is gone after one use
}

TEST(Pake, UnusableSharesAreRefusedBeforeAnyKeyIsMade) {
    const std::string valid = unhex(YB);
    const struct {
        const char* what;
        std::string share;
    } cases[] = {
        // draft B.3.11: a non-canonical encoding, and the identity
        {"non-canonical", unhex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")},
        {"identity", std::string(32, '\0')},
        {"a field element above the prime", unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"too short", valid.substr(0, 31)},
        {"too long", valid + '\0'},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // Each bad share is tried on a fresh side for both roles, because a side can finish only
        // once.
        for (Role role : {Role::initiator, Role::responder}) {
            Cpace side(role, "4821", CI, SID);
            EXPECT_THROW(side.finish(c.share), BadShare) << c.what;
            EXPECT_THROW(side.finish(valid), std::logic_error) << c.what << ": no second chance for the scalar";
        }
    }
}

TEST(Pake, KeysAgreeOnlyForTheSamePinSpelledTheSameWay) {
    const struct {
        const char* sender;
        const char* receiver;
        bool same;
    } cases[] = {
        {"4821", "4821", true}, {"012", "012", true},  {"4821", "4822", false},
        {"012", "0012", false}, {"012", "12", false},  {"0012", "12", false},
    };
    // A full exchange runs in memory for each pair. Only the PIN text differs, so whether the keys
    // are equal depends on it alone.
    for (const auto& c : cases) {
        Cpace s(Role::initiator, c.sender, CI, SID);
        Cpace r(Role::responder, c.receiver, CI, SID);
        const auto sent = s.share(), answered = r.share();
        const std::string sent_text(sent.begin(), sent.end()), answered_text(answered.begin(), answered.end());
        EXPECT_EQ(s.finish(answered_text).view() == r.finish(sent_text).view(), c.same) << c.sender << " / " << c.receiver;
    }
    // Leading zeros count: "012", "0012" and "12" give three different generators, so a PIN is
    // compared as typed, never as a number.
    EXPECT_NE(calculate_generator("012", CI, SID), calculate_generator("0012", CI, SID));
    EXPECT_NE(calculate_generator("012", CI, SID), calculate_generator("12", CI, SID));
}

TEST(Pake, KeyScheduleKnownAnswers) {
    // Computed independently (Python's hashlib and hmac) from the labels of the key schedule.
    Secret<ISK_SIZE> isk;
    // Key bytes 1, 2, …, ISK_SIZE give a fixed input for the known answers below.
    for (std::size_t i = 0; i < ISK_SIZE; ++i) isk.bytes[i] = static_cast<unsigned char>(i + 1);
    const Digest th = transcript_hash(R"({"type":"secure"})", R"({"type":"secure","v":1})");
    EXPECT_EQ(hex(th), "748a34ae8e0143b6ff3377cbed79b718c3d5b5e693fcd8f697d19e52a559f45b");
    // The three derived keys must each match their own digest, so the labels that tell them apart
    // are fixed too.
    const SessionKeys keys = key_schedule(isk, th);
    EXPECT_EQ(hex(keys.mac_sender.view()), "e1be0d107dbd444271b69f9e0416e2824d85099be6589a28e0ae08a215dffc57");
    EXPECT_EQ(hex(keys.mac_receiver.view()), "d52e12a57d4dee8928502c860461fcbf50f8fd66a27d3c4cf87e5db4cd10a046");
    EXPECT_EQ(hex(keys.psk.view()), "740436db9aee27259c4e2103367dccff6b706411bd181d518025e07fd891db6b");
    // The frames' lengths are hashed too: moving a byte from one frame to the other changes the hash.
    EXPECT_NE(th, transcript_hash(R"({"type":"secure"}{)", R"("type":"secure","v":1})"));
}

TEST(Pake, MacComparison) {
    // A changed last byte, a shorter string, and empty against one byte all fail. A difference in
    // length counts as a mismatch.
    EXPECT_TRUE(same_mac("abcd", "abcd"));
    EXPECT_FALSE(same_mac("abcd", "abce"));
    EXPECT_FALSE(same_mac("abcd", "abc"));
    EXPECT_FALSE(same_mac("", "a"));
}

}  // namespace
