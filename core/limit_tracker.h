// Counting of a JSON text's containers against JsonLimits while it is read, shared by the parsers
// of bounded_json and streamed_json.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "core/bounded_json.h"

namespace core {

class LimitTracker {
public:
    explicit LimitTracker(const JsonLimits& limits) : limits_(limits) {}

    void open(bool is_object) {
        add_value();
        if (open_.size() >= limits_.max_depth) throw JsonTooComplex("message nested too deeply");
        open_.push_back({is_object, 0});
    }
    void close() {
        if (!open_.empty()) open_.pop_back();
    }
    void key() {
        if (!open_.empty() && ++open_.back().count > limits_.max_members)
            throw JsonTooComplex("message has too many members in one object");
    }
    // A value (scalar or container) placed into the innermost open container.
    void add_value() {
        if (!open_.empty() && !open_.back().is_object && ++open_.back().count > limits_.max_elements)
            throw JsonTooComplex("message has too many elements in one list");
    }
    std::size_t depth() const { return open_.size(); }

private:
    struct Open {
        bool is_object;
        std::size_t count;
    };
    const JsonLimits& limits_;
    std::vector<Open> open_;
};

// A SAX reader's parse error, thrown as its own type as the building parse would throw it.
[[noreturn]] inline void rethrow_parse_error(const nlohmann::detail::exception& ex) {
    if (auto* pe = dynamic_cast<const json::parse_error*>(&ex)) throw *pe;
    if (auto* oor = dynamic_cast<const json::out_of_range*>(&ex)) throw *oor;
    throw std::runtime_error(ex.what());
}

// A SAX reader that takes every plain value as one JSON value, containers as open and close, and
// throws parse errors as the building parse would.
class ValueSax : public nlohmann::json_sax<json> {
public:
    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t& v) override { return scalar(std::move(v)); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        rethrow_parse_error(ex);
    }

protected:
    virtual bool scalar(json v) = 0;
    virtual bool open(bool is_object) = 0;
    virtual bool close() = 0;
};

}  // namespace core
