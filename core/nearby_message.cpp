/*
 * Builds and reads the nearby datagrams. nearby_datagram writes a query as version and kind only
 * and other kinds with clipped fields; parse_nearby returns nullopt for anything oversized,
 * unparsable, of another version or kind, or with a missing or out-of-range field. Parsing goes
 * through parse_bounded with small limits, so a hostile datagram costs little work.
 */
#include "core/nearby_message.h"

#include "core/bounded_json.h"
#include "core/json_file.h"
#include "core/text.h"

namespace core {

namespace {

// Checked before parsing, so an oversized datagram costs no JSON work at all.
constexpr std::size_t MAX_DATAGRAM = 1024;
constexpr JsonLimits NEARBY_LIMITS{2, 16, 16};

// A text field as one line: control characters escaped, at most `limit` characters (other invisible
// characters stay, for the page and JSON; a terminal escapes them when it prints).
std::optional<std::string> text_field(const json& m, const char* key, std::size_t limit) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return clip(escape_controls(it->get<std::string>()), limit);  // escapes first, so the limit holds
}

}  // namespace

std::string nearby_datagram(const NearbyMessage& m) {
    json j;
    j["vantelo"] = NEARBY_VERSION;
    j["kind"] = m.kind;
    // A query carries only version and kind; parse_nearby returns as soon as it sees one.
    if (m.kind != "query") {
        j["name"] = clip(m.name, NEARBY_NAME_LIMIT);
        j["port"] = m.port;
        j["version"] = clip(m.version, 32);
        j["device"] = clip(m.device, 64);
        // Written only when true; parse_nearby reads an absent key as false.
        if (m.sec) j["sec"] = 1;
    }
    return dump_ascii(j);
}

std::optional<NearbyMessage> parse_nearby(std::string_view datagram) {
    if (datagram.empty() || datagram.size() > MAX_DATAGRAM) return std::nullopt;
    json m;
    try {
        // Any failure, a broken text or a limit exceeded, makes the datagram ignored.
        m = parse_bounded(datagram, NEARBY_LIMITS);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A missing version key yields null, which never equals NEARBY_VERSION.
    if (!m.is_object() || m.value("vantelo", json()) != NEARBY_VERSION) return std::nullopt;
    NearbyMessage out;
    const auto kind = text_field(m, "kind", 16);
    if (!kind || (*kind != "announce" && *kind != "goodbye" && *kind != "query")) return std::nullopt;
    out.kind = *kind;
    if (out.kind == "query") return out;
    const auto name = text_field(m, "name", NEARBY_NAME_LIMIT);
    const auto version = text_field(m, "version", 32);
    const auto device = text_field(m, "device", 64);
    const json port = m.value("port", json());
    // An empty name is rejected, while empty version and device pass; a port written as 80.0 is
    // not an integer and fails.
    if (!name || name->empty() || !version || !device || !port.is_number_integer()) return std::nullopt;
    const auto p = port.get<std::int64_t>();
    // Port 0 and values such as 70000 are rejected before the narrowing cast.
    if (p < 1 || p > 65535) return std::nullopt;
    out.name = *name;
    out.version = *version;
    out.device = *device;
    out.port = static_cast<int>(p);
    // Only a value equal to 1 counts; an absent key reads as false.
    out.sec = m.value("sec", json()) == 1;
    return out;
}

}  // namespace core
