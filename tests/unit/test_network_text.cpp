// Text that arrives from the network: JSON within limits, and text made safe for logs and terminals.
#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "core/streamed_json.h"
#include "core/text.h"
#include "core/wire.h"

namespace {

using core::json;

// Gives depth nested arrays, for example nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJson, LimitsAreCheckedWhileParsing) {
    // From the cases below, the fields are the depth (4), the members per object (3) and the
    // elements per array (5): nested(4) passes and nested(5) does not.
    const core::JsonLimits limits{4, 3, 5};
    struct Case {
        std::string text;
        const char* error;  // nullptr: parses
    } cases[] = {
        {nested(4), nullptr},
        {nested(5), "nested too deeply"},
        {nested(200000), "nested too deeply"},
        {R"({"a":{"b":{"c":[1]}}})", nullptr},
        {R"({"a":{"b":{"c":{"d":{}}}}})", "nested too deeply"},
        {R"({"a":1,"b":2,"c":3})", nullptr},
        {R"({"a":1,"b":2,"c":3,"d":4})", "too many members"},
        {R"([1,2,3,4,5])", nullptr},
        {R"([1,2,3,4,5,6])", "too many elements"},
        {R"([[1,2,3,4,5],[1,2,3,4,5]])", nullptr},  // counted per list
        {R"([{},{},{},{},{},{}])", "too many elements"},
    };
    for (const auto& c : cases) {
        // Each case goes through all three readers: parse_bounded, scan_top_level keeping "a", and
        // read_streamed streaming "a". All of them must enforce the same limits with the same
        // messages.
        for (int which = 0; which < 3; ++which) {
            auto run = [&] {
                if (which == 0) return json(core::parse_bounded(c.text, limits)).dump();
                if (which == 1) return core::scan_top_level(c.text, limits, {"a"}).dump();
                // The callback drops the streamed items; only the limit checks matter here.
                return core::read_streamed(c.text, limits, {"a", true}, [](std::string&, json&) {}).dump();
            };
            if (!c.error) {
                EXPECT_NO_THROW(run()) << c.text.substr(0, 40) << " #" << which;
                continue;
            }
            try {
                run();
                // Reaching this line means the reader accepted text it had to refuse.
                ADD_FAILURE() << "accepted " << c.text.substr(0, 40) << " #" << which;
            } catch (const core::JsonTooComplex& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
    // Truncated text, trailing text and invalid UTF-8 throw the library's parse_error, a different
    // type from JsonTooComplex.
    EXPECT_THROW(core::parse_bounded("{\"a\":", limits), json::parse_error);
    EXPECT_THROW(core::scan_top_level("{\"a\":1} x", limits, {"a"}), json::parse_error);
    EXPECT_THROW(core::parse_bounded("\"\xff\"", limits), json::parse_error);
}

TEST(BoundedJson, ScanKeepsOnlyTheNamedTopLevelMembers) {
    const core::JsonLimits limits;
    // Only the named members are kept, and a kept container is emptied, so the "pin" inside
    // "files" is never taken for the top-level one.
    EXPECT_EQ(core::scan_top_level(R"({"type":"offer","pin":1234,"files":[{"pin":"x"}],"root":"r"})", limits,
                                   {"type", "pin", "files"}),
              (json{{"type", "offer"}, {"pin", 1234}, {"files", json::array()}}));
    // With a repeated key the last value wins, and the contents of the earlier one are dropped.
    EXPECT_EQ(core::scan_top_level(R"({"pin":{"a":[1]},"pin":"5678"})", limits, {"pin"}), (json{{"pin", "5678"}}));
    // A top level that is not an object gives an empty object, not an error.
    EXPECT_EQ(core::scan_top_level(R"(["type","offer"])", limits, {"type"}), json::object());
    EXPECT_EQ(core::scan_top_level(R"("offer")", limits, {"type"}), json::object());
}

// The PIN test reads only up to the PIN: what follows is neither read nor checked until it passed.
TEST(BoundedJson, LeadingScanStopsOnceEveryNamedMemberHasCome) {
    const core::JsonLimits limits{4, 4, 5};
    // Once "type" and "pin" have come, reading stops, so the seven-element array over the limit of
    // 5 and the trailing " x" are never checked.
    EXPECT_EQ(core::scan_leading(R"({"type":"offer","pin":"1234","files":[1,2,3,4,5,6,7]} x)", limits,
                                 {"type", "pin"}),
              (json{{"type", "offer"}, {"pin", "1234"}}));
    // A name listed twice is satisfied by its first occurrence, so the value kept is "1".
    EXPECT_EQ(core::scan_leading(R"({"pin":"1","pin":"2"})", limits, {"pin", "pin"}), (json{{"pin", "1"}}));
    EXPECT_EQ(core::scan_leading(R"({"type":"offer","pin":[1]} x)", limits, {"type", "pin"}),
              (json{{"type", "offer"}, {"pin", json::array()}}));
    // The named member's own value is checked: the object plus four arrays makes depth 5, one past
    // the limit of 4.
    EXPECT_THROW(core::scan_leading(R"({"type":"offer","pin":[[[[1]]]]})", limits, {"type", "pin"}),
                 core::JsonTooComplex);
    // Until then it is the whole scan, limits and errors included.
    EXPECT_THROW(core::scan_leading(R"({"files":[1,2,3,4,5,6],"pin":"1"})", limits, {"pin"}), core::JsonTooComplex);
    EXPECT_THROW(core::scan_leading(R"({"type":"offer"} x)", limits, {"type", "pin"}), json::parse_error);
    EXPECT_EQ(core::scan_leading(R"({"type":"offer"})", limits, {"type", "pin"}), (json{{"type", "offer"}}));
}

// Large messages: the items of one member are handed over one at a time, the rest is returned.
TEST(StreamedJson, ItemsOfTheStreamedMemberArriveInOrderAndShallow) {
    const core::JsonLimits limits;
    std::vector<std::pair<std::string, json>> items;
    auto collect = [&](std::string& key, json& item) { items.emplace_back(key, item); };

    const json top = core::read_streamed(
        R"({"type":"offer","files":[{"rel":"a","size":1,"deep":{"x":[1]}},7,[1,2],{"rel":"b"}],"root":"r"})",
        limits, {"files", false}, collect);
    // The streamed member stays in the result as an empty array, and the other members are kept
    // whole.
    EXPECT_EQ(top, (json{{"type", "offer"}, {"files", json::array()}, {"root", "r"}}));
    ASSERT_EQ(items.size(), 4u);
    // Each item is handed over shallow: a nested container such as "deep" arrives empty, and
    // scalars arrive as they are.
    EXPECT_EQ(items[0].second, (json{{"rel", "a"}, {"size", 1}, {"deep", json::object()}}));
    EXPECT_EQ(items[1].second, 7);
    EXPECT_EQ(items[2].second, json::array());  // a list item's contents are not kept
    EXPECT_EQ(items[3].second, (json{{"rel", "b"}}));

    items.clear();
    const json answer = core::read_streamed(R"({"accept":true,"have":{"t1":5,"t2":{"n":1,"deep":[1]},"t1":6}})", limits,
                                            {"have", true}, collect);
    EXPECT_EQ(answer, (json{{"accept", true}, {"have", json::object()}}));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (std::pair<std::string, json>{"t1", 5}));
    EXPECT_EQ(items[1], (std::pair<std::string, json>{"t2", json{{"n", 1}, {"deep", json::array()}}}));
    // A repeated key is handed over each time, in the order it appears.
    EXPECT_EQ(items[2], (std::pair<std::string, json>{"t1", 6}));  // later values come later

    // The member of another kind is not streamed; a second one would be read as more of the first.
    items.clear();
    // A member of the wrong kind is not streamed but kept, and an array kept this way is emptied.
    EXPECT_EQ(core::read_streamed(R"({"have":[1,2]})", limits, {"have", true}, collect), (json{{"have", json::array()}}));
    EXPECT_EQ(core::read_streamed(R"({"files":null})", limits, {"files", false}, collect), (json{{"files", nullptr}}));
    EXPECT_TRUE(items.empty());
    // A second member with the streamed name is refused with runtime_error.
    EXPECT_THROW(core::read_streamed(R"({"files":[{"rel":"a"}],"files":[{"rel":"b"}]})", limits, {"files", false},
                                     collect),
                 std::runtime_error);
    // A top level that is not an object gives an empty object, and nothing is streamed.
    EXPECT_EQ(core::read_streamed(R"([{"files":[1]}])", limits, {"files", false}, collect), json::object());
    EXPECT_THROW(core::read_streamed(R"({"files":[1,)", limits, {"files", false}, collect), json::parse_error);
}

TEST(OfferSize, TheLargestOfferIsRefusedBeforeSending) {
    // An empty string means no objection: an offer exactly at both limits may be sent.
    EXPECT_EQ(core::offer_too_large(core::MAX_ENTRIES, core::MAX_MESSAGE), "");
    EXPECT_EQ(core::offer_too_large(core::MAX_ENTRIES + 1, 10),
              "Too many files to send at once: 1000001 (at most 1000000); send the folder's subfolders one by one");
    // 64 MiB plus one byte shows as 65 MiB, so the size in the message is rounded up to whole MiB.
    EXPECT_EQ(core::offer_too_large(10, core::MAX_MESSAGE + 1),
              "The folder's list of files is too long to send at once (65 MiB, at most 64 MiB); send its subfolders one by one");
}

// Lengths are counted in characters, not bytes, and "…" is added only when text is cut.
TEST(NetworkText, ClipCutsOnCharacterBoundaries) {
    EXPECT_EQ(core::clip("short", 10), "short");
    EXPECT_EQ(core::clip("abcdef", 3), "abc…");
    EXPECT_EQ(core::clip("çğüşöı", 2), "çğ…");
    // Each invalid byte counts as one character and passes through unchanged.
    EXPECT_EQ(core::clip("\xff\xfe" "abc", 2), "\xff\xfe…");  // broken bytes count one each
}

TEST(NetworkText, VisibleTextDisarmsTerminalControls) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"Fotoğraf ✓ 😀", "Fotoğraf ✓ 😀"},
        {"\x1b[2J\x1b[Hfake prompt", "\\x1b[2J\\x1b[Hfake prompt"},
        {"line\nbreak\rback\ttab", "line\\x0abreak\\x0dback\\x09tab"},
        {"bell\x07" "del\x7f", "bell\\x07del\\x7f"},
        {"c1 \xc2\x9b" "31m csi", "c1 \\x9b31m csi"},  // U+009B, the one-character CSI
        {"broken \xff\x80 bytes", "broken \\xff\\x80 bytes"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        // Invisible and direction-changing characters: a look-alike, a reversed extension, a second line.
        {"Off\u200bice", "Off\\u200bice"},
        {"invoice\u202efdp.exe", "invoice\\u202efdp.exe"},
        {"a\u202ab\u202bc\u202cd\u202de", "a\\u202ab\\u202bc\\u202cd\\u202de"},
        {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
        {"\u200c\u200d\u200e\u200f\ufeff", "\\u200c\\u200d\\u200e\\u200f\\ufeff"},
        {"row\u2028fake  1.2.3.4:5\u2029", "row\\u2028fake  1.2.3.4:5\\u2029"},
        {"\u061c\u180e\u2060\u2064\u206a\u206f\ufff9\ufffb", "\\u061c\\u180e\\u2060\\u2064\\u206a\\u206f\\ufff9\\ufffb"},
        // Their neighbours are ordinary text and stay.
        {"\u200a\u2027\u202f\u205f\u2070\ufefe\ufffc", "\u200a\u2027\u202f\u205f\u2070\ufefe\ufffc"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::visible_text(c.in), c.out) << c.in;
}

// Names kept for the page and JSON lose only their control characters: the rest is their real text.
TEST(NetworkText, EscapeControlsKeepsEveryOtherCharacter) {
    // Unlike visible_text, invisible and direction characters stay; only C0 and C1 controls, DEL
    // and invalid bytes are escaped.
    EXPECT_EQ(core::escape_controls("Off\u200bice\u202e\u2028 \x1b[2J\n\xc2\x9b \xff"),
              "Off\u200bice\u202e\u2028 \\x1b[2J\\x0a\\x9b \\xff");
}

TEST(NetworkText, PromptTextIsOneBoundedLine) {
    // The newline becomes the text \x0a, so the prompt stays on a single line.
    EXPECT_EQ(core::prompt_text("photo.jpg\nBoyut: 1 KB"), "photo.jpg\\x0aBoyut: 1 KB");
    const std::string long_name(5000, 'a');
    // The name is cut to PROMPT_NAME_LIMIT characters, so the escape for the trailing direction
    // character falls after the cut and is not shown.
    const std::string shown = core::prompt_text(long_name + "\u202e");
    EXPECT_EQ(shown, std::string(core::PROMPT_NAME_LIMIT, 'a') + "…");
    // Escaping comes first, so an escape cut in two still shows as text.
    EXPECT_EQ(core::prompt_text(std::string(core::PROMPT_NAME_LIMIT - 2, 'a') + "\n"),
              std::string(core::PROMPT_NAME_LIMIT - 2, 'a') + "\\x…");
}

}  // namespace
