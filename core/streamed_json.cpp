#include "core/streamed_json.h"

#include <algorithm>

#include "core/json_file.h"
#include "core/limit_tracker.h"

namespace core {

namespace {

// Depths while reading: 1 inside the top-level object, 2 inside the streamed member, 3 inside one of
// its items; deeper values are only counted against the limits.
class StreamedReader : public ValueSax {
public:
    StreamedReader(const JsonLimits& limits, StreamedMember streamed,
                   const std::function<void(std::string&, json&)>& on_item)
        : tracker_(limits), streamed_(streamed), on_item_(on_item) {}
    json result = json::object();


    bool key(string_t& k) override {
        tracker_.key();
        const std::size_t d = tracker_.depth();
        if (d == 1 && top_is_object_) {
            top_key_ = k;
        } else if (d == 2 && streaming_) {
            item_key_ = std::move(k);
        } else if (d == 3 && streaming_) {
            member_key_ = std::move(k);
        }
        return true;
    }

private:
    bool scalar(json v) override {
        tracker_.add_value();
        const std::size_t d = tracker_.depth();
        if (d == 1 && top_is_object_) {
            if (top_key_ == streamed_.key) note_streamed();
            result[top_key_] = std::move(v);
        } else if (d == 2 && streaming_) {
            on_item_(item_key_, v);
            item_key_.clear();
        } else if (d == 3 && streaming_ && item_.is_object()) {
            item_[member_key_] = std::move(v);
        }
        return true;
    }

    bool open(bool is_object) override {
        const std::size_t d = tracker_.depth();
        const json empty = is_object ? json::object() : json::array();
        if (d == 0) {
            top_is_object_ = is_object;
        } else if (d == 1 && top_is_object_) {
            if (top_key_ == streamed_.key) {
                note_streamed();
                streaming_ = is_object == streamed_.object;
            }
            result[top_key_] = empty;
        } else if (d == 2 && streaming_) {
            // The last item's container is emptied rather than made anew: its room is reused.
            if (item_.is_object() && is_object) item_.get_ref<json::object_t&>().clear();
            else if (item_.is_array() && !is_object) item_.get_ref<json::array_t&>().clear();
            else item_ = empty;
        } else if (d == 3 && streaming_ && item_.is_object()) {
            item_[member_key_] = empty;
        }
        tracker_.open(is_object);
        return true;
    }

    bool close() override {
        const std::size_t d = tracker_.depth();
        tracker_.close();
        if (d == 3 && streaming_) {
            on_item_(item_key_, item_);
            item_key_.clear();
        } else if (d == 2 && streaming_) {
            streaming_ = false;
        }
        return true;
    }

    // Items of a second list would be taken for more items of the first.
    void note_streamed() {
        if (seen_streamed_) throw std::runtime_error("malformed message: '" + std::string(streamed_.key) + "' given twice");
        seen_streamed_ = true;
    }

    LimitTracker tracker_;
    StreamedMember streamed_;
    const std::function<void(std::string&, json&)>& on_item_;
    bool top_is_object_ = false;
    bool streaming_ = false;
    bool seen_streamed_ = false;
    std::string top_key_;
    std::string item_key_;
    std::string member_key_;
    json item_;
};

}  // namespace

json read_streamed(std::string_view text, const JsonLimits& limits, StreamedMember streamed,
                   const std::function<void(std::string& key, json& item)>& on_item) {
    StreamedReader reader(limits, streamed, on_item);
    json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
    return reader.result;
}

void append_json_string(std::string& out, std::string_view s) {
    // Printable ASCII without quotes or backslashes (ids, most names) is its own JSON text; anything
    // else goes through the library's escaping.
    const bool plain =
        std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out += dump_ascii(json(std::string(s)));
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

}  // namespace core
