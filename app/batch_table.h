// The files of a batch offer as the receiver keeps them: in offer order, found by transfer id, each
// relative path made safe and distinct. Built one entry at a time while the offer is read, so a
// folder of a hundred thousand files costs a couple of hundred bytes per file and no document.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/json.h"

namespace app {

class BatchTable {
public:
    struct File {
        std::string rel;   // safe and distinct within the offer
        std::string tid;   // as offered; filled in by `index` when the offer had none
        std::int64_t size = 0;
        std::int64_t held = 0;  // bytes of it already in the staging folder
        bool written = false;   // a header for it has come in this connection
        bool names_id = false;  // the entry its id names (the last listing that id); set by `index`
    };

    // Room for about `n` entries, so the tables are not rebuilt as they grow.
    void reserve(std::size_t n) { used_rels_.reserve(n); }
    // One entry of the offer's `files`, in order (its strings may be moved out); throws on a
    // malformed one.
    void add(core::json& entry);
    // Once every entry is in: ids for entries without one (from the cleaned root) and the index.
    void index(const std::string& root);

    std::size_t count() const { return files_.size(); }
    std::deque<File>& files() { return files_; }
    // The file a header's id names (the last entry listing that id), or null.
    File* find(std::string_view tid);

    // The staging folder of this offer: named by its root, kind, total and every file's path and
    // size, so only a resend of the very offer the user accepted finds partial data there.
    std::string staging_folder_name(const std::string& root, bool is_folder, std::int64_t total) const;

    // The acceptance response: every offered id with the bytes held for it, and this device's id when
    // `device` is not empty (only inside the encrypted channel).
    std::string acceptance(const std::string& device) const;

private:
    // `added` under a name no other file or folder of the offer has, numbered as duplicates are.
    void rename_free(File& added);

    std::deque<File> files_;  // never moves an element, so the views below stay valid
    std::unordered_map<std::string_view, File*> used_rels_;
    std::unordered_set<std::string> folders_;  // every folder the offer's paths pass through
    std::unordered_map<std::string_view, File*> by_tid_;
    std::size_t next_ = 0;  // where `find` looks first
};

}  // namespace app
