// Nearby receivers' datagrams: read defensively; the list of those heard is bounded per address and
// in all; and the socket keeps them on the chosen interface.
#include <gtest/gtest.h>

#include "core/nearby_list.h"
#include "core/nearby_message.h"
#include "net/nearby_socket.h"
#include "support/env_var.h"

namespace {

TEST(NearbyMessage, WrittenAndReadBackAndOddDatagramsIgnored) {
    // The fields in order are kind, name, port, version and device; sec is left at its default,
    // false.
    const core::NearbyMessage hello{"announce", "ada-laptop", 51888, "1.2.0", "dev-1"};
    const auto back = core::parse_nearby(core::nearby_datagram(hello));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, "announce");
    EXPECT_EQ(back->name, "ada-laptop");
    EXPECT_EQ(back->port, 51888);
    EXPECT_EQ(back->device, "dev-1");
    EXPECT_FALSE(back->sec);
    // A receiver that encrypts says so; only the number 1 says it.
    core::NearbyMessage secure = hello;
    secure.sec = true;
    // The flag is written as the number 1.
    EXPECT_NE(core::nearby_datagram(secure).find(R"("sec":1)"), std::string::npos);
    ASSERT_TRUE(core::parse_nearby(core::nearby_datagram(secure)));
    EXPECT_TRUE(core::parse_nearby(core::nearby_datagram(secure))->sec);
    // A string, a boolean or another number does not invalidate the message; the message is
    // accepted with sec left false.
    for (const char* odd : {R"("sec":"1")", R"("sec":true)", R"("sec":2)"}) {
        const auto m = core::parse_nearby(std::string(R"({"vantelo":1,"kind":"announce","name":"n","port":5,)") +
                                          R"("version":"1","device":"d",)" + odd + "}");
        ASSERT_TRUE(m) << odd;
        EXPECT_FALSE(m->sec) << odd;
    }
    // A query writes only the marker and its kind, leaving out the empty fields, and it parses
    // without a name or a port.
    EXPECT_EQ(core::nearby_datagram({"query", "", 0, "", ""}), R"({"vantelo":1,"kind":"query"})");
    ASSERT_TRUE(core::parse_nearby(R"({"vantelo":1,"kind":"query"})"));

    // The shared fields of a valid announce, used to build the rejected datagrams below.
    const std::string ok = R"("name":"n","port":5,"version":"1","device":"d")";
    // Rejected: empty text, non-JSON, a non-object, a missing marker or marker 2, an unknown kind,
    // port 0 or 70000 or a port given as a string, an empty, non-string or missing name, deep
    // nesting in an extra member, and a long padding member.
    for (const std::string& bad : {
             std::string(""), std::string("not json"), std::string("[1]"), std::string(R"({"kind":"announce",)" + ok + "}"),
             std::string(R"({"vantelo":2,"kind":"announce",)" + ok + "}"), std::string(R"({"vantelo":1,"kind":"hello",)" + ok + "}"),
             std::string(R"({"vantelo":1,"kind":"announce","name":"n","port":0,"version":"1","device":"d"})"),
             std::string(R"({"vantelo":1,"kind":"announce","name":"n","port":70000,"version":"1","device":"d"})"),
             std::string(R"({"vantelo":1,"kind":"announce","name":"n","port":"51888","version":"1","device":"d"})"),
             std::string(R"({"vantelo":1,"kind":"announce","name":"","port":5,"version":"1","device":"d"})"),
             std::string(R"({"vantelo":1,"kind":"announce","name":["n"],"port":5,"version":"1","device":"d"})"),
             std::string(R"({"vantelo":1,"kind":"announce","port":5,"version":"1","device":"d"})"),
             std::string(R"({"vantelo":1,"kind":"announce","name":"n","port":5,"version":"1","device":"d","x":[[[1]]]})"),
             R"({"vantelo":1,"kind":"announce",)" + ok + R"(,"pad":")" + std::string(1000, 'x') + R"("})",
         })
        EXPECT_FALSE(core::parse_nearby(bad)) << bad.substr(0, 80);

    // A name is cut and its control characters shown, never passed on as they came.
    const auto odd = core::parse_nearby(R"({"vantelo":1,"kind":"announce","name":"evil\u001b[2J)" + std::string(100, 'n') +
                                        R"(","port":5,"version":"1","device":"d"})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name.find('\x1b'), std::string::npos);
    // The escape byte is written as the visible text "\x1b", and what follows it is kept.
    EXPECT_EQ(odd->name.rfind("evil\\x1b[2J", 0), 0u);
    // The name is cut to 64 characters, plus the 3 UTF-8 bytes of the "…" marker.
    EXPECT_LE(odd->name.size(), 64u + 3);
}

// Builds an announce with a fixed version "1.0".
core::NearbyMessage announce(const std::string& name, int port, const std::string& device) {
    return {"announce", name, port, "1.0", device};
}

// An entry is identified by its address and port together.
bool listed(const core::NearbyList& list, const std::string& address, int port) {
    for (const auto& e : list.entries())
        if (e.address == address && e.port == port) return true;
    return false;
}

// One address announcing hundreds of made-up receivers replaces only its own entries: the real
// receiver stays, so an impostor of its name is listed beside it, never in its place.
TEST(NearbyList, AFloodFromOneAddressCannotPushOthersOut) {
    core::NearbyList list;
    double now = 100;
    EXPECT_TRUE(list.heard(announce("Office", 51888, "real"), "192.168.1.20", now, "me"));
    // The flood uses ports 1000 to 1299, each heard slightly later than the one before, so which
    // entries are oldest is well defined.
    for (int i = 0; i < 300; ++i) list.heard(announce("fake", 1000 + i, "x"), "192.168.1.66", now += 0.001, "me");
    list.heard(announce("Office", 51888, "impostor"), "192.168.1.67", now += 0.001, "me");

    std::size_t from_flood = 0, named_office = 0;
    for (const auto& e : list.entries()) {
        from_flood += e.address == "192.168.1.66";
        named_office += e.name == "Office";
    }
    // The flooding address holds exactly PER_SOURCE entries, no matter how many it announced.
    EXPECT_EQ(from_flood, core::NearbyList::PER_SOURCE);
    EXPECT_TRUE(listed(list, "192.168.1.20", 51888));
    // Two entries carry the name "Office": the real one and the impostor from another address.
    EXPECT_EQ(named_office, 2u);
    EXPECT_TRUE(listed(list, "192.168.1.66", 1299));  // a source's newest stay, its oldest made room
    EXPECT_FALSE(listed(list, "192.168.1.66", 1000));
}

// Many addresses together still fill at most the overall bound; the one heard longest ago makes room.
TEST(NearbyList, ManyAddressesStayWithinTheOverallBound) {
    core::NearbyList list;
    double now = 100;
    // 100 addresses times 8 ports makes 800 announcements, each one later than the one before.
    for (int a = 0; a < 100; ++a)
        for (int p = 0; p < 8; ++p)
            list.heard(announce("n", 2000 + p, "d"), "10.0." + std::to_string(a) + ".1", now += 0.001, "me");
    EXPECT_EQ(list.entries().size(), core::NearbyList::MAX_ENTRIES);
    EXPECT_TRUE(listed(list, "10.0.99.1", 2007));
    // The very first entry heard is the one that made room.
    EXPECT_FALSE(listed(list, "10.0.0.1", 2000));
}

// A goodbye needs the same address, port and device as the entry; an empty device matches nothing.
// heard returns whether the list changed.
TEST(NearbyList, AGoodbyeRemovesOnlyTheEntryWithItsAnnouncedDevice) {
    struct Case {
        const char* what;
        std::string address;
        int port;
        std::string device;
        bool removed;
    } cases[] = {
        {"the receiver itself", "192.168.1.20", 51888, "dev-1", true},
        {"another device id", "192.168.1.20", 51888, "dev-2", false},
        {"an empty device id", "192.168.1.20", 51888, "", false},
        {"another port", "192.168.1.20", 51889, "dev-1", false},
        {"another address", "192.168.1.21", 51888, "dev-1", false},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, so each removal is judged on its own.
        core::NearbyList list;
        list.heard(announce("Office", 51888, "dev-1"), "192.168.1.20", 100, "me");
        EXPECT_EQ(list.heard({"goodbye", "Office", c.port, "1.0", c.device}, c.address, 101, "me"), c.removed) << c.what;
        EXPECT_EQ(list.entries().empty(), c.removed) << c.what;
    }
}

TEST(NearbyList, ChangesAreToldAndSilentReceiversForgotten) {
    core::NearbyList list;
    EXPECT_TRUE(list.heard(announce("Office", 5, "dev-1"), "10.0.0.2", 100, "dev-1"));
    // Hearing the same data again only refreshes the time and returns false.
    EXPECT_FALSE(list.heard(announce("Office", 5, "dev-1"), "10.0.0.2", 105, "dev-1"));  // only heard again
    EXPECT_TRUE(list.heard(announce("Studio", 5, "dev-1"), "10.0.0.2", 110, "dev-1"));   // renamed
    EXPECT_TRUE(list.entries().at(0).self);
    // A query does not change the list.
    EXPECT_FALSE(list.heard({"query", "", 0, "", ""}, "10.0.0.2", 111, "dev-1"));
    // An entry heard at 110 is kept at exactly FORGET_AFTER later and dropped once that time has
    // passed.
    EXPECT_FALSE(list.forget_silent(110 + core::NearbyList::FORGET_AFTER));
    EXPECT_TRUE(list.forget_silent(110.1 + core::NearbyList::FORGET_AFTER));
    EXPECT_TRUE(list.entries().empty());
}

TEST(NearbySocket, WithTheLoopbackSettingNothingLeavesThisMachine) {
    // The variable is set before the sockets are made, and the sockets take their multicast
    // interface from it.
    test::set_env("VANTELO_NEARBY_IFACE", "127.0.0.1");
    net::NearbySocket a, b;
    EXPECT_EQ(a.multicast_interface(), "127.0.0.1");
    // A TTL of 1 keeps datagrams from going beyond a single hop.
    EXPECT_EQ(a.multicast_ttl(), 1);
    a.send("ping");
    std::string got, from;
    // Receivers of other tests running meanwhile announce on the same group: skip theirs.
    bool heard = false;
    // At most 50 datagrams are read, each wait lasting up to 5 seconds, until this test's "ping"
    // arrives.
    for (int i = 0; i < 50 && !heard; ++i) heard = b.receive(got, from, std::chrono::seconds(5)) && got == "ping";
    ASSERT_TRUE(heard);
    EXPECT_EQ(from, "127.0.0.1");  // it went out on loopback
    b.close();
    // After close, receive returns false instead of waiting.
    EXPECT_FALSE(b.receive(got, from, std::chrono::seconds(5)));
}

}  // namespace
