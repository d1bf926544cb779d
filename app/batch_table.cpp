#include "app/batch_table.h"

#include <stdexcept>

#include "app/json_args.h"
#include "core/names.h"
#include "core/streamed_json.h"

namespace app {

namespace {

// "a/b/c.txt" → ("a/b/", "c.txt").
std::pair<std::string, std::string> split_dir(const std::string& rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {std::string(), rel};
    return {rel.substr(0, slash + 1), rel.substr(slash + 1)};
}

}  // namespace

void BatchTable::add(core::json& entry) {
    if (!entry.is_object()) throw std::runtime_error("invalid offer: a file entry is not an object");
    File f;
    f.size = int_field(entry, "size", 0);
    if (f.size < 0) throw std::runtime_error("invalid offer: negative size");
    if (const auto tid = entry.find("tid"); tid != entry.end())
        f.tid = tid->is_string() ? std::move(tid->get_ref<std::string&>()) : as_text(*tid);
    const auto rel = entry.find("rel");
    f.rel = rel == entry.end() ? std::string("dosya") : core::safe_rel(as_text(*rel));
    File& added = files_.emplace_back(std::move(f));
    // A file may stand where an earlier one made a folder ("a:b" cleans to "a_b", beside
    // "a_b/c.txt"), or the other way round: the file is numbered. The folders are walked from the
    // deepest, and a known one has all its parents known.
    for (auto slash = added.rel.rfind('/'); slash != std::string::npos && slash > 0;
         slash = added.rel.rfind('/', slash - 1)) {
        const auto [folder, is_new] = folders_.insert(added.rel.substr(0, slash));
        if (!is_new) break;
        if (const auto file = used_rels_.find(*folder); file != used_rels_.end()) {
            File& moved = *file->second;
            used_rels_.erase(file);
            rename_free(moved);
        }
    }
    if (used_rels_.count(added.rel) || folders_.count(added.rel))
        rename_free(added);
    else
        used_rels_.emplace(added.rel, &added);
}

void BatchTable::rename_free(File& f) {
    // Different names can become one after cleaning ("10:30.txt" and "10_30.txt"): later ones are
    // numbered in their last component, in offer order, so the same offer maps the same way again
    // and a resume finds the same partial files.
    const auto [dir, name] = split_dir(f.rel);
    const auto dot = name.rfind('.');
    const auto first_other = name.find_first_not_of('.');
    const bool has_ext = dot != std::string::npos && first_other != std::string::npos && dot > first_other;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    for (int k = 1;; ++k) {
        std::string candidate = dir + stem + " (" + std::to_string(k) + ")" + ext;
        if (!used_rels_.count(candidate) && !folders_.count(candidate)) {
            f.rel = std::move(candidate);
            break;
        }
    }
    used_rels_.emplace(f.rel, &f);
}

void BatchTable::index(const std::string& root) {
    by_tid_.reserve(files_.size());
    for (File& f : files_) {
        if (f.tid.empty()) f.tid = core::transfer_id(root + "/" + f.rel, f.size);
        by_tid_[f.tid] = &f;  // a later entry with the same id replaces the earlier one
    }
    for (auto& [tid, f] : by_tid_) f->names_id = true;
}

BatchTable::File* BatchTable::find(std::string_view tid) {
    // Headers come in offer order, so the entry after the last one found is nearly always the one.
    if (next_ < files_.size() && files_[next_].names_id && files_[next_].tid == tid) return &files_[next_++];
    auto it = by_tid_.find(tid);
    return it == by_tid_.end() ? nullptr : it->second;
}

std::string BatchTable::staging_folder_name(const std::string& root, bool is_folder, std::int64_t total) const {
    core::BatchIdentity identity;
    for (const File& f : files_) identity.add_file(f.rel, f.size);
    return identity.staging_folder_name(root, is_folder, total);
}

std::string BatchTable::acceptance(const std::string& device) const {
    std::string out = R"({"type":"response","accept":true,)";
    if (!device.empty()) {
        out += R"("device":)";
        core::append_json_string(out, device);
        out += ',';
    }
    out += R"("have":{)";
    bool first = true;
    for (const File& f : files_) {
        if (!f.names_id) continue;
        if (!first) out += ',';
        first = false;
        core::append_json_string(out, f.tid);
        out += ':';
        out += std::to_string(f.held);
    }
    out += "}}";
    return out;
}

}  // namespace app
