// Nearby receivers' datagrams: read defensively; and the socket keeps them on the chosen interface.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/nearby_message.h"
#include "net/nearby_socket.h"

namespace {

TEST(NearbyMessage, WrittenAndReadBackAndOddDatagramsIgnored) {
    const core::NearbyMessage hello{"announce", "ada-laptop", 51888, "1.2.0", "dev-1"};
    const auto back = core::parse_nearby(core::nearby_datagram(hello));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, "announce");
    EXPECT_EQ(back->name, "ada-laptop");
    EXPECT_EQ(back->port, 51888);
    EXPECT_EQ(back->device, "dev-1");
    EXPECT_EQ(core::nearby_datagram({"query", "", 0, "", ""}), R"({"vantelo":1,"kind":"query"})");
    ASSERT_TRUE(core::parse_nearby(R"({"vantelo":1,"kind":"query"})"));

    const std::string ok = R"("name":"n","port":5,"version":"1","device":"d")";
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
    EXPECT_EQ(odd->name.rfind("evil\\x1b[2J", 0), 0u);
    EXPECT_LE(odd->name.size(), 64u + 3);
}

TEST(NearbySocket, WithTheLoopbackSettingNothingLeavesThisMachine) {
    setenv("VANTELO_NEARBY_IFACE", "127.0.0.1", 1);
    net::NearbySocket a, b;
    EXPECT_EQ(a.multicast_interface(), "127.0.0.1");
    EXPECT_EQ(a.multicast_ttl(), 1);
    a.send("ping");
    std::string got, from;
    // Receivers of other tests running meanwhile announce on the same group: skip theirs.
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) heard = b.receive(got, from, std::chrono::seconds(5)) && got == "ping";
    ASSERT_TRUE(heard);
    EXPECT_EQ(from, "127.0.0.1");  // it went out on loopback
    b.close();
    EXPECT_FALSE(b.receive(got, from, std::chrono::seconds(5)));
}

}  // namespace
