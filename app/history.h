// The transfer history: history.json in the data folder, newest first, at most 500 entries. Every read
// loads the file afresh; every change is one read-modify-write under _hist_lock (and a lock file that
// other Vantelo processes of this user take too). No threads of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "app/events.h"

namespace app {

class History {
public:
    // What each new entry tells the account's service (neither the item's name nor the other side).
    struct Added {
        std::string direction;
        std::int64_t size = 0;
        std::string status;
        bool is_folder = false;
        std::int64_t count = 1;
    };

    // `on_added` runs after every new entry, on the thread that added it, with no lock held.
    History(Events& events, std::function<void(const Added&)> on_added);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    std::filesystem::path _hist_path() const;
    json _load_hist() const;
    void _add_hist(const std::string& direction, const std::string& name, const json& size,
                   const std::string& endpoint, const std::string& status, const std::string& path = "",
                   bool is_folder = false, const json& count = 1, const json& batch = nullptr,
                   const std::string& batch_label = "", bool secure = false);

    json entries() const { return _load_hist(); }
    json stats() const;
    json library() const;
    json clear();

private:
    Events& events_;
    const std::function<void(const Added&)> on_added_;
    std::mutex _hist_lock;
};

}  // namespace app
