// The phone page's log lines: any bytes become valid UTF-8 of at most the limit's characters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "phone_upload/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string msg = phone_upload::page_log_text(raw);
    std::size_t chars = 0;
    for (unsigned char c : msg) chars += (c & 0xC0) != 0x80;
    if (chars > phone_upload::PAGE_LOG_LIMIT) __builtin_trap();
    (void)core::json(msg).dump();  // throws, and so fails, on invalid UTF-8
    return 0;
}
