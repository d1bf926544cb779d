// Running out of descriptors, in a test executable of its own built without the sanitizers: their
// runtime needs descriptors of its own for some checks and reports false findings once none are left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/accepting_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(DescriptorExhaustion, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
    test::AcceptingServer server({100, 100});
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // The clients' sockets are made first; then every descriptor below a low limit is taken, so the
    // server's accept finds none left. (Linux reserves the descriptor of an accept that is already
    // waiting, so the first connection may still get in; the second one cannot.)
    const int clients[2] = {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                            ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(clients[0], 0);
    ASSERT_GE(clients[1], 0);
    rlimit low = old_limit;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.listener.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(clients[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) |
                          ::connect(clients[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(300ms);
    const std::size_t accepted_while_full = server.accepted();
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    ASSERT_EQ(connected, 0);
    EXPECT_LE(accepted_while_full, 1u);
    // The same listener takes the waiting connection once descriptors are free again.
    EXPECT_TRUE(test::wait_for([&] { return server.accepted() == 2; }, 5s));
    for (int c : clients) ::close(c);
}

}  // namespace
