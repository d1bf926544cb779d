// The peers' reading of each other's bytes: frames, the offer's type and PIN read before anything is
// built, the offer's entries read into the receiver's table, the file headers that follow, and the
// sender's reading of the answer.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>

#include "app/api.h"
#include "app/json_args.h"
#include "app/batch_table.h"
#include "core/bounded_json.h"
#include "core/streamed_json.h"
#include "core/names.h"
#include "core/wire.h"

namespace {

std::uint32_t be32(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void read_offer(std::string_view payload) {
    const core::json head = core::scan_top_level(payload, core::OFFER_LIMITS, {"type", "pin"});
    (void)app::as_text(head.value("pin", core::json("")));
    // As the receiver reads it after the PIN: the entries straight into the table. What passed the
    // scan must read within the same limits; only a malformed entry may stop it.
    app::BatchTable table;
    core::json offer;
    try {
        offer = core::read_streamed(payload, core::OFFER_LIMITS, {"files", false},
                                    [&](std::string&, core::json& entry) { table.add(entry); });
    } catch (const core::JsonTooComplex&) {
        __builtin_trap();
    } catch (const core::json::parse_error&) {
        __builtin_trap();
    } catch (const std::runtime_error&) {
        return;
    }
    const std::string root = core::safe_filename(app::as_text(offer.value("root", core::json("klasor"))));
    (void)app::int_field(offer, "total", 0);
    (void)app::int_field(offer, "count", 0);
    table.index(root);
    std::set<std::string> seen;
    for (auto& f : table.files()) {
        const std::string& rel = f.rel;
        // Inside its folder: relative, and no component that climbs or stays ("..txt" is a name).
        if (rel.empty() || rel.front() == '/') __builtin_trap();
        for (std::size_t start = 0; start <= rel.size();) {
            const std::size_t end = std::min(rel.find('/', start), rel.size());
            const std::string_view part = std::string_view(rel).substr(start, end - start);
            if (part.empty() || part == "." || part == "..") __builtin_trap();
            start = end + 1;
        }
        if (!seen.insert(rel).second) __builtin_trap();  // every entry has a path of its own
        if (!table.find(f.tid)) __builtin_trap();
    }
    (void)table.acceptance("");
}

// The sender's reading of the receiver's answer.
void read_answer(std::string_view payload) {
    try {
        (void)core::read_streamed(payload, core::RESPONSE_LIMITS, {"have", true}, [](std::string&, core::json& held) {
            (void)app::as_int(held);
        });
    } catch (const std::exception&) {
    }
}

void read_header(std::string_view payload) {
    const core::json header = core::parse_bounded(payload, core::SMALL_LIMITS);
    if (!header.is_object()) return;
    (void)core::safe_filename(app::as_text(header.value("tid", core::json(""))));
    (void)app::int_field(header, "size", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    for (bool first = true; pos + 4 <= in.size(); first = false) {
        const std::uint32_t n = be32(in.substr(pos));
        pos += 4;
        if (n > (first ? core::MAX_MESSAGE : core::MAX_SMALL_MESSAGE) || n > in.size() - pos) break;
        const std::string_view payload = in.substr(pos, n);
        pos += n;
        try {
            if (first) {
                read_offer(payload);
                read_answer(payload);
            } else
                read_header(payload);
        } catch (const std::exception&) {
            // Malformed or over the limits: the receiver refuses or logs it; nothing else.
        }
    }
    return 0;
}
