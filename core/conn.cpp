#include "core/conn.h"

#include <regex>
#include <string_view>
#include <vector>

namespace core {

namespace {

// Every search takes the leftmost match; no pattern asks for a word boundary, so digits may come
// from inside a longer run, and a longer run gives its leading digits.
const std::string QUAD = R"(\d{1,3}(?:\.\d{1,3}){3})";
const std::regex LINK("(?:vantelo|quillpath)://(" + QUAD + R"():(\d{2,5})[/:](\d{3,8}))",
                      std::regex::ECMAScript | std::regex::icase);
const std::regex COMPACT("(" + QUAD + R"()[\s:|\-]+(\d{2,5})[\s:|\-]+(\d{3,8}))");
const std::regex DOTTED_QUAD(QUAD);
const std::regex PIN_DIGITS(R"(\d{3,8})");
const std::regex PORT_DIGITS(R"(\d{2,5})");

// Follows the PIN in a receiver's link. It starts with no digit, so parsers that know nothing of it
// still end the PIN where it begins.
constexpr std::string_view SECURE_MARK = "?e=1";

constexpr std::string_view HOUSE = "\U0001F3E0";

std::optional<std::string> find(const std::string& text, const std::regex& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, pattern)) return std::nullopt;
    return m.str(0);
}

// std::regex matches a repetition recursively, so a long run of separators could exhaust the
// stack. Squeezing each run to one blank changes neither where the compact form fits nor what it
// captures: the separators are exactly the compact pattern's class, and no captured part holds one.
std::string squeeze_separators(const std::string& text) {
    constexpr std::string_view SEPARATORS = " \t\n\v\f\r:|-";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (SEPARATORS.find(c) == std::string_view::npos) out += c;
        else if (out.empty() || out.back() != ' ') out += ' ';
    }
    return out;
}

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Lines end at a line feed, a carriage return, or both together.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

// The labelled lines "PIN ...", "Port ..." and "IP ...", later lines replacing earlier ones.
void read_labelled_lines(const std::string& text, json& out) {
    for (const std::string& line : split_lines(text)) {
        const std::string low = lower_ascii(line);
        if (low.find("pin") != std::string::npos) {
            if (auto pin = find(line, PIN_DIGITS)) out["pin"] = *pin;
        } else if (low.find("port") != std::string::npos) {
            if (auto port = find(line, PORT_DIGITS)) out["port"] = *port;
        } else if (low.find("ip") != std::string::npos && low.find("ayni ag") == std::string::npos &&
                   line.find(HOUSE) == std::string::npos) {
            // The same-network line of a connection text names the local address: not the target.
            if (auto ip = find(line, DOTTED_QUAD)) out["ip"] = *ip;
        }
    }
}

}  // namespace

json parse_conn_info(const std::string& text) {
    json out = json::object();
    std::smatch m;
    if (std::regex_search(text, m, LINK)) {
        out["ip"] = m.str(1);
        out["port"] = m.str(2);
        out["pin"] = m.str(3);
        if (m.suffix().str().rfind(SECURE_MARK, 0) == 0) out["secure"] = true;
        return out;
    }
    read_labelled_lines(text, out);
    if (out.contains("ip")) return out;
    const std::string squeezed = squeeze_separators(text);
    if (std::regex_search(squeezed, m, COMPACT)) {
        out = {{"ip", m.str(1)}, {"port", m.str(2)}, {"pin", m.str(3)}};
    } else if (auto ip = find(text, DOTTED_QUAD)) {
        out["ip"] = *ip;
    }
    return out;
}

std::string conn_text(const std::string& ip, const std::string& port, const std::string& pin,
                      const std::optional<std::string>& public_ip) {
    const bool has_public = public_ip && !public_ip->empty();
    const std::string& main = has_public ? *public_ip : ip;
    const std::string link = "vantelo://" + main + ":" + port + "/" + pin + std::string(SECURE_MARK);
    std::string text = "\U0001F534 Vantelo connection link\n"
                       "Bu linki programda 'Gonder' ekraninda 'Panodan Yapistir' ile kullan:\n"
                       "\n"
                       "\U0001F517 " + link + "\n"
                       "\n"
                       "(Manual: IP " + main + " \u00b7 Port " + port + " \u00b7 PIN " + pin + ")";
    if (has_public && *public_ip != ip) text += "\n\U0001F3E0 Same-network IP: " + ip;
    return text;
}

}  // namespace core
