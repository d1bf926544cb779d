// Pasted connection text: whatever is pasted, the fields found have the shapes the sender relies on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const core::json info = core::parse_conn_info(in);
    if (!info.is_object()) __builtin_trap();
    if (info.contains("pin")) {
        const auto pin = info["pin"].get<std::string>();
        if (pin.size() < 3 || pin.size() > 8 || pin.find_first_not_of("0123456789") != std::string::npos)
            __builtin_trap();
    }
    (void)info.dump(-1, ' ', false, core::json::error_handler_t::replace);
    return 0;
}
