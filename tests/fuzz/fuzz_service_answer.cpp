// Answers of the online service: read within limits, and every value the client looks at is safe to
// test and to write back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto answer = core::parse_service_answer(text);
    if (!answer) return 0;
    if (answer->is_object())
        for (const auto& [key, value] : answer->items()) (void)core::is_set(value);
    (void)answer->dump();
    return 0;
}
