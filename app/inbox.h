// The receive folder's items while connections write them: the claim that lets one connection at a
// time hold a part file or staging folder ("Busy" for a second one), and the move of a finished item
// to a free name. Shared by every connection of one receiver.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "core/place.h"
#include "core/receive_guard.h"

namespace app {

class Inbox {
public:
    bool claim(const std::filesystem::path& item) { return claims_.claim(item); }
    void release(const std::filesystem::path& item) { claims_.release(item); }

    // Moves `source` into `folder` as `name`, or the next free numbered name; returns where it went.
    std::filesystem::path place(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& name) {
        // One lock around choosing and claiming the name; the rename itself never replaces anything, so
        // a file another program creates meanwhile only pushes us to the next free name.
        std::lock_guard lk(_dest_lock);
        return core::place_no_replace(source, folder, name);
    }

private:
    core::ItemClaims claims_;  // part files and staging folders held by a connection
    std::mutex _dest_lock;     // choosing a destination and moving into it
};

}  // namespace app
