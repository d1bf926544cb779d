// Request heads of the shared HTTP server, and the editor bridge's test of who a request is for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/http_server.h"
#include "premiere_bridge/premiere_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const auto limit : {std::optional<std::uint64_t>(1 << 20), std::optional<std::uint64_t>()}) {
        const net::HeadOutcome head = net::parse_request_head(in, limit);
        if (head.status != 0 && head.status != -1 && head.status != 400 && head.status != 413 && head.status != 431)
            __builtin_trap();
        if (head.status == 0) {
            (void)head.request.header("Host");
            (void)premiere_bridge::addressed_to_us(head.request, 8771);
        }
    }
    return 0;
}
