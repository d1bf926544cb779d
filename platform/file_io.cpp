// What both halves of the file layer share: walking a relative path one held folder at a time.
#include "platform/file_io.h"

namespace platform {

SafeDir SafeDir::sub_path(const std::string& rel, bool create) const {
    SafeDir dir = duplicate(rel);
    std::size_t start = 0;
    while (start < rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) {
            dir = dir.sub(rel.substr(start, end - start), create);
            if (!dir.valid()) return dir;
        }
        start = end + 1;
    }
    return dir;
}

}  // namespace platform
