// The folder `vantelo receive` writes into: made on the spot when it does not exist yet, so a fresh
// account can receive into any path it names.
#pragma once

#include <filesystem>
#include <string>

namespace cli {

struct ReceiveFolder {
    bool created = false;  // it did not exist and was made, with its parents
    std::string error;     // why it cannot be received into; empty when it can
};

// Creates `folder` with its parents when missing; fails when something other than a folder is there,
// when it cannot be made, or when this user cannot write into it.
ReceiveFolder prepare_receive_folder(const std::filesystem::path& folder);

}  // namespace cli
