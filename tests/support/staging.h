// The staging folder a receiver keeps a batch's partial data in, for tests that plant or inspect it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/names.h"

namespace test {

// Named as the receiver names the staging folder of an offer of `files` (cleaned relative path and
// size, in offer order) under the cleaned `root`.
inline std::string staging_folder(const std::string& root, bool is_folder, std::int64_t total,
                                  const std::vector<std::pair<std::string, std::int64_t>>& files) {
    core::BatchIdentity id;
    for (const auto& [rel, size] : files) id.add_file(rel, size);
    return id.staging_folder_name(root, is_folder, total);
}

}  // namespace test
