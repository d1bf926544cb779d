// Connection details: the shared text with its link, and reading details back out of pasted text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/conn.h"

namespace {

using core::json;

// want holds only the keys expected to be found; an empty object means nothing was found.
struct ParseCase {
    std::string text;
    json want;
};

// Byte string that conn_text puts before its same-network line; it is used here to build and check
// that line.
const std::string HOUSE = "\xf0\x9f\x8f\xa0";

TEST(ParseConnInfo, Table) {
    // A PIN over 8 digits keeps its first 8 (123456789 gives 12345678). The scheme is matched
    // without regard to case, and a colon may stand before the PIN. A six-digit port drops both
    // port and PIN but keeps the IP. "?e=1" counts only when it comes right after the PIN.
    const std::vector<ParseCase> cases = {
        {"vantelo://192.168.1.20:51888/4821", {{"ip", "192.168.1.20"}, {"port", "51888"}, {"pin", "4821"}}},
        // A receiver that encrypts says so right after the PIN; the PIN reads the same either way.
        {"vantelo://192.168.1.20:51888/4821?e=1",
         {{"ip", "192.168.1.20"}, {"port", "51888"}, {"pin", "4821"}, {"secure", true}}},
        {"vantelo://192.168.1.20:51888/4821?e=0", {{"ip", "192.168.1.20"}, {"port", "51888"}, {"pin", "4821"}}},
        {"vantelo://192.168.1.20:51888/4821 ?e=1", {{"ip", "192.168.1.20"}, {"port", "51888"}, {"pin", "4821"}}},
        {"vantelo://192.168.1.20:51888/123456789?e=1", {{"ip", "192.168.1.20"}, {"port", "51888"}, {"pin", "12345678"}}},
        {"open QUILLPATH://10.0.0.5:51888:123456789 now", {{"ip", "10.0.0.5"}, {"port", "51888"}, {"pin", "12345678"}}},
        {"QuillPath://10.0.0.5:51888/4821", {{"ip", "10.0.0.5"}, {"port", "51888"}, {"pin", "4821"}}},
        {"vantelo://10.0.0.5:518880/4821", {{"ip", "10.0.0.5"}}},
        {"IP: 10.0.0.5\nPort: 51888\nPIN: 4821", {{"ip", "10.0.0.5"}, {"port", "51888"}, {"pin", "4821"}}},
        {"IP: 10.0.0.5\r\nPIN: 1111\rPIN: 2222", {{"ip", "10.0.0.5"}, {"pin", "2222"}}},
        {"Port 8 and 51888", {{"port", "51888"}}},
        {"10.0.0.5 | 51888 | 4821", {{"ip", "10.0.0.5"}, {"port", "51888"}, {"pin", "4821"}}},
        {"10.0.0.5 - 51888 - 4821\nPort: 60000", {{"ip", "10.0.0.5"}, {"port", "51888"}, {"pin", "4821"}}},
        {HOUSE + " Same-network IP: 192.168.1.5", {{"ip", "192.168.1.5"}}},
        {"Ayni ag IP: 192.168.1.5\nIP 10.0.0.9", {{"ip", "10.0.0.9"}}},
        {"Reach me at 10.0.0.5", {{"ip", "10.0.0.5"}}},
        {"11234.5.6.7:80:4821", {{"ip", "234.5.6.7"}, {"port", "80"}, {"pin", "4821"}}},
        {"Pinned: 12 then 123456789012", {{"pin", "12345678"}}},
        {"Shipping 10.0.0.5", {{"ip", "10.0.0.5"}}},  // "ip" inside a word is a label too
        {"PIN none\nPort none", json::object()},
        {"", json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(core::parse_conn_info(c.text), c.want) << c.text;
}

TEST(ParseConnInfo, LabelledPortAndPinStayWithoutCompactForm) {
    // The labelled port and PIN are kept even when the address comes later, on a line with no
    // label.
    EXPECT_EQ(core::parse_conn_info("PIN: 4821\nPort: 6000\nat 10.0.0.5"),
              json({{"pin", "4821"}, {"port", "6000"}, {"ip", "10.0.0.5"}}));
}

TEST(ConnText, LocalOnly) {
    const std::string want =
        "\xf0\x9f\x94\xb4 Vantelo connection link\n"
        "Bu linki programda 'Gonder' ekraninda 'Panodan Yapistir' ile kullan:\n"
        "\n"
        "\xf0\x9f\x94\x97 vantelo://192.168.1.20:51888/4821?e=1\n"
        "\n"
        "(Manual: IP 192.168.1.20 \xc2\xb7 Port 51888 \xc2\xb7 PIN 4821)";
    // An absent, empty or same-as-local public address all give this one text, with a single link
    // that always carries "?e=1".
    EXPECT_EQ(core::conn_text("192.168.1.20", "51888", "4821", std::nullopt), want);
    EXPECT_EQ(core::conn_text("192.168.1.20", "51888", "4821", ""), want);
    EXPECT_EQ(core::conn_text("192.168.1.20", "51888", "4821", "192.168.1.20"), want);
}

TEST(ConnText, PublicAddressLeadsAndLocalFollows) {
    const std::string text = core::conn_text("192.168.1.20", "51888", "4821", "203.0.113.9");
    // Six line breaks against five in the local-only text: the extra one opens the same-network
    // line at the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    EXPECT_NE(text.find("\xf0\x9f\x94\x97 vantelo://203.0.113.9:51888/4821?e=1\n"), std::string::npos);
    EXPECT_NE(text.find("(Manual: IP 203.0.113.9 \xc2\xb7 Port"), std::string::npos);
    EXPECT_TRUE(text.ends_with(")\n" + HOUSE + " Same-network IP: 192.168.1.20")) << text;
}

TEST(ConnText, ParsesBackToItsMainAddress) {
    for (const auto& pub : std::vector<std::optional<std::string>>{std::nullopt, "203.0.113.9"}) {
        const json got = core::parse_conn_info(core::conn_text("10.1.2.3", "6000", "98765", pub));
        // The link's address comes back, the public one when given, so the local address on the
        // last line does not override it.
        EXPECT_EQ(got, json({{"ip", pub.value_or("10.1.2.3")}, {"port", "6000"}, {"pin", "98765"}, {"secure", true}}));
    }
}

TEST(ParseConnInfo, LongPastesStayCheap) {
    // A pasted document of any size is searched without exhausting the stack.
    const std::string blanks(1 << 16, ' ');
    EXPECT_EQ(core::parse_conn_info("10.0.0.5" + blanks + "51888" + blanks + "4821"),
              json({{"ip", "10.0.0.5"}, {"port", "51888"}, {"pin", "4821"}}));
    // A 65536-digit run yields no port or PIN at all.
    EXPECT_EQ(core::parse_conn_info(std::string(1 << 16, '7')), json::object());
}

}  // namespace
