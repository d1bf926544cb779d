#include "app/batch_table.h"

#include <stdexcept>

#include "app/api.h"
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

void BatchTable::add(const core::json& entry) {
    if (!entry.is_object()) throw std::runtime_error("invalid offer: a file entry is not an object");
    File f;
    f.size = int_field(entry, "size", 0);
    if (f.size < 0) throw std::runtime_error("invalid offer: negative size");
    f.tid = as_text(entry.value("tid", core::json("")));
    // Different names can become one after cleaning ("10:30.txt" and "10_30.txt"): later ones are
    // numbered in their last component, in offer order, so the same offer maps the same way again
    // and a resume finds the same partial files.
    f.rel = Api::_safe_rel(entry.value("rel", core::json("dosya")));
    if (used_rels_.count(f.rel)) {
        const auto [dir, name] = split_dir(f.rel);
        const auto dot = name.rfind('.');
        const auto first_other = name.find_first_not_of('.');
        const bool has_ext = dot != std::string::npos && first_other != std::string::npos && dot > first_other;
        const std::string stem = has_ext ? name.substr(0, dot) : name;
        const std::string ext = has_ext ? name.substr(dot) : std::string();
        for (int k = 1;; ++k) {
            std::string candidate = dir + stem + " (" + std::to_string(k) + ")" + ext;
            if (!used_rels_.count(candidate)) {
                f.rel = std::move(candidate);
                break;
            }
        }
    }
    files_.push_back(std::move(f));
    used_rels_.insert(files_.back().rel);
}

void BatchTable::index(const std::string& root) {
    by_tid_.reserve(files_.size());
    for (File& f : files_) {
        if (f.tid.empty()) f.tid = core::transfer_id(root + "/" + f.rel, f.size);
        by_tid_[f.tid] = &f;  // a later entry with the same id replaces the earlier one
    }
}

BatchTable::File* BatchTable::find(std::string_view tid) {
    auto it = by_tid_.find(tid);
    return it == by_tid_.end() ? nullptr : it->second;
}

bool BatchTable::names_its_id(const File& f) const {
    auto it = by_tid_.find(f.tid);
    return it != by_tid_.end() && it->second == &f;
}

std::string BatchTable::acceptance() const {
    std::string out = R"({"type":"response","accept":true,"have":{)";
    bool first = true;
    for (const File& f : files_) {
        if (!names_its_id(f)) continue;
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
