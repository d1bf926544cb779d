// The receiver's reading of a peer's bytes: frames, the offer's type and PIN read before anything is
// built, the offer itself with its entries, and the file headers that follow.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string_view>

#include "app/api.h"
#include "app/json_args.h"
#include "core/bounded_json.h"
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
    // What passed the scan must build within the same limits.
    core::json offer;
    try {
        offer = core::parse_bounded(payload, core::OFFER_LIMITS);
    } catch (...) {
        __builtin_trap();
    }
    if (!offer.is_object()) return;
    const std::string root = core::safe_filename(app::as_text(offer.value("root", core::json("klasor"))));
    (void)app::int_field(offer, "total", 0);
    (void)app::int_field(offer, "count", 0);
    const core::json& files = offer.contains("files") ? offer["files"] : core::json();
    if (!files.is_array()) return;
    for (const auto& entry : files) {
        if (!entry.is_object()) return;
        const std::string rel = app::Api::_safe_rel(entry.value("rel", core::json("dosya")));
        // Inside its folder: relative, and no component that climbs or stays ("..txt" is a name).
        if (rel.empty() || rel.front() == '/') __builtin_trap();
        for (std::size_t start = 0; start <= rel.size();) {
            const std::size_t end = std::min(rel.find('/', start), rel.size());
            const std::string_view part = std::string_view(rel).substr(start, end - start);
            if (part.empty() || part == "." || part == "..") __builtin_trap();
            start = end + 1;
        }
        const std::int64_t size = app::int_field(entry, "size", 0);
        (void)core::transfer_id(root + "/" + rel, size);
        (void)app::as_text(entry.value("tid", core::json("")));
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
            if (first)
                read_offer(payload);
            else
                read_header(payload);
        } catch (const std::exception&) {
            // Malformed or over the limits: the receiver refuses or logs it; nothing else.
        }
    }
    return 0;
}
