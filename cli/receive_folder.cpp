/*
 * Makes sure the receive folder exists and is writable, reporting whether it was created and, on
 * failure, a message naming the path and the system's reason.
 */
#include "cli/receive_folder.h"

#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace cli {

namespace fs = std::filesystem;

ReceiveFolder prepare_receive_folder(const fs::path& folder) {
    ReceiveFolder out;
    const std::string shown = platform::utf8_of(folder);
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    // Only not_found leads to creation; any other status error ends with that error.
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
    // Runs for existing and newly made folders alike.
    if (const std::error_code denied = platform::check_writable_folder(folder))
        out.error = "cannot write into " + shown + ": " + denied.message();
    return out;
}

}  // namespace cli
