// Names from the network: relative paths of an offer, single names of an offer or a header, and the
// names phones give their uploads. Whatever comes in, what comes out stays inside its folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/api.h"
#include "core/names.h"
#include "phone_upload/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string rel = core::safe_rel(in);
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) __builtin_trap();
    for (std::size_t start = 0; start <= rel.size();) {
        const std::size_t end = std::min(rel.find('/', start), rel.size());
        const std::string part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") __builtin_trap();
        start = end + 1;
    }
    (void)app::Api::_safe_rel(core::json(in));
    const std::string one = core::safe_filename(in);
    if (one.empty() || one.find('/') != std::string::npos || one == "." || one == "..") __builtin_trap();
    const std::string phone = phone_upload::safe_name(in);
    if (phone.empty() || phone.find('/') != std::string::npos || phone.front() == '.') __builtin_trap();
    return 0;
}
