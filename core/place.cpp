/*
 * Moves `from` to the first name unique_path offers, asking for a fresh name each time
 * rename_no_replace returns false.
 */
#include "core/place.h"

#include "core/names.h"

namespace core {

std::filesystem::path place_no_replace(const std::filesystem::path& from, const std::filesystem::path& folder,
                                       const std::string& name) {
    for (;;) {
        const std::filesystem::path dest = unique_path(folder, name);
        if (rename_no_replace(from, dest)) return dest;
    }
}

}  // namespace core
