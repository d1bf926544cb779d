#include "cli/receive_folder.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cli {

namespace fs = std::filesystem;

ReceiveFolder prepare_receive_folder(const fs::path& folder) {
    ReceiveFolder out;
    const std::string shown = folder.string();
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    if (st.type() == fs::file_type::not_found) {
        fs::create_directories(folder, ec);
        if (ec) {
            out.error = "cannot create folder " + shown + ": " + ec.message();
            return out;
        }
        out.created = true;
    } else if (ec) {
        out.error = "cannot use " + shown + ": " + ec.message();
        return out;
    } else if (st.type() != fs::file_type::directory) {
        out.error = shown + " is not a folder";
        return out;
    }
    // Received files are created inside it, and entering it is needed for that too.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        out.error = "cannot write into " + shown + ": " + std::generic_category().message(errno);
    return out;
}

}  // namespace cli
