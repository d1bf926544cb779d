/*
 * Reads JSON while a LimitTracker is told of every nesting step, key and value, so the limits are
 * met as the text arrives. Full parses feed the tracker through nlohmann's parse callback. Scans
 * feed it from a SAX handler that keeps only the wanted members of the top-level object, and can
 * end the read once all of them have come.
 */
#include "core/bounded_json.h"

#include <set>
#include <string>
#include <vector>

#include "core/limit_tracker.h"

namespace core {

namespace {

template <class Json>
Json parse_with_limits(std::string_view text, const JsonLimits& limits) {
    LimitTracker tracker(limits);
    // The callback only reports each event to the tracker and always returns true, so no value is
    // dropped from the result; any limit check happens in the tracker.
    typename Json::parser_callback_t cb = [&](int, typename Json::parse_event_t event, Json&) {
        using E = typename Json::parse_event_t;
        switch (event) {
            case E::object_start: tracker.open(true); break;
            case E::array_start: tracker.open(false); break;
            case E::object_end: case E::array_end: tracker.close(); break;
            case E::key: tracker.key(); break;
            case E::value: tracker.add_value(); break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), cb);
}

// SAX handler for scan_top_level and scan_leading.
class TopLevelScan : public ValueSax {
public:
    // Repeated names in `keys` count once: for keys {"pin", "pin", "type"} distinct_keys_ is 2, so
    // go_on stops after two members rather than waiting for a third.
    TopLevelScan(const JsonLimits& limits, std::initializer_list<std::string_view> keys, bool stop_when_found)
        : tracker_(limits),
          keys_(keys),
          distinct_keys_(std::set<std::string_view>(keys.begin(), keys.end()).size()),
          stop_when_found_(stop_when_found) {}
    json result = json::object();

    // Each key first clears wanted_, so a member that follows a wanted one is not stored under the
    // old name. Only keys directly inside a top-level object (depth 1) are compared.
    bool key(string_t& k) override {
        tracker_.key();
        wanted_ = false;
        if (tracker_.depth() == 1 && top_is_object_) {
            for (auto w : keys_) wanted_ = wanted_ || w == k;
            if (wanted_) key_ = k;
        }
        return true;
    }

private:
    bool scalar(json v) override {
        tracker_.add_value();
        if (tracker_.depth() == 1 && wanted_) return take(std::move(v));
        return true;
    }
    bool close() override {
        tracker_.close();
        // A wanted member holding a container is in once that closes: read whole, it is checked
        // against the limits like any other.
        return tracker_.depth() != 1 || go_on();
    }
    bool open(bool is_object) override {
        // Depth 0 means the root itself is opening, so its kind is recorded here. A wanted member
        // holding a container gets an empty placeholder, and its contents, at depth 2 or more, are
        // counted but never stored.
        if (tracker_.depth() == 0) top_is_object_ = is_object;
        else if (tracker_.depth() == 1 && wanted_) result[key_] = is_object ? json::object() : json::array();
        tracker_.open(is_object);
        return true;
    }
    bool take(json v) {
        result[key_] = std::move(v);
        return go_on();
    }
    // False (stop reading) once every wanted member is in, when asked to.
    bool go_on() const { return !stop_when_found_ || result.size() < distinct_keys_; }

    LimitTracker tracker_;
    std::initializer_list<std::string_view> keys_;
    const std::size_t distinct_keys_;
    const bool stop_when_found_;
    bool top_is_object_ = false;
    bool wanted_ = false;
    std::string key_;
};

json scan(std::string_view text, const JsonLimits& limits, std::initializer_list<std::string_view> keys,
          bool stop_when_found) {
    TopLevelScan scan(limits, keys, stop_when_found);
    json::sax_parse(text.begin(), text.end(), &scan, json::input_format_t::json, true);
    return scan.result;
}

}  // namespace

json parse_bounded(std::string_view text, const JsonLimits& limits) { return parse_with_limits<json>(text, limits); }


json scan_top_level(std::string_view text, const JsonLimits& limits, std::initializer_list<std::string_view> keys) {
    return scan(text, limits, keys, false);
}

json scan_leading(std::string_view text, const JsonLimits& limits, std::initializer_list<std::string_view> keys) {
    return scan(text, limits, keys, true);
}

}  // namespace core
