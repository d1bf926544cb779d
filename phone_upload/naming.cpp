/*
 * Cleans the file name a phone sends and creates the files an upload is written to. safe_name
 * keeps only the last path component, replaces characters that files may not hold, and renames
 * photo-library UUID names by the local time. create_part makes the hidden part file that receives
 * the body. Its name embeds this process id, which is how sweep_stale_parts later tells abandoned
 * part files from those still in use. create_unique opens the final name exclusively, retrying
 * while other uploads take the candidates.
 */
#include "phone_upload/naming.h"

#include <cstring>
#include <ctime>
#include <regex>
#include <system_error>

#include "core/names.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace phone_upload {

namespace {

// Every character here is replaced by "_" in safe_name, including ':', which is why local_stamp
// uses dots in the time.
constexpr const char* RESERVED = "<>:\"/\\|?*";

// The pattern is compiled once, on first use. regex_match requires the whole string to match, with
// hex digits in either case.
bool is_uuid(const std::string& s) {
    static const std::regex UUID("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return std::regex_match(s, UUID);
}

std::string local_stamp() {
    const std::tm tm = platform::local_time(std::time(nullptr));
    char buf[32];
    // "YYYY-MM-DD HH.MM.SS" is 19 characters, so it fits in buf.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
    return buf;
}

}  // namespace

// ".bashrc" gives dot 0 and first_other 1, so it stays whole with no extension. "a.tar.gz" gives
// {"a.tar", ".gz"}.
std::pair<std::string, std::string> split_ext(const std::string& name) {
    const auto dot = name.rfind('.');
    const auto first_other = name.find_first_not_of('.');
    if (dot == std::string::npos || first_other == std::string::npos || dot < first_other) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string safe_name(const std::string& name) {
    std::string_view last = name;
#ifdef _WIN32
    const auto slash = last.find_last_of("/\\");
#else
    const auto slash = last.rfind('/');
#endif
    if (slash != std::string_view::npos) last.remove_prefix(slash + 1);
    std::string out(core::strip_blanks(last));
    for (char& c : out) {
        // The cast matters where char is signed: UTF-8 bytes of 0x80 and above would otherwise
        // compare below 0x20 and be replaced.
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr(RESERVED, c) != nullptr) c = '_';
    }
    // "photos/" leaves an empty last component and so becomes the fallback.
    if (out.empty()) return FALLBACK_NAME;
    // Hidden names belong to the receiver (its part files and staging folders); an upload never
    // takes one, and stays visible to the user.
    if (out.front() == '.') out.insert(out.begin(), '_');
    core::avoid_device_name(out);  // on Windows "con.txt" would open the console, not a file
    auto [base, ext] = split_ext(out);
    // "<uuid>.jpg" becomes "Telefon <stamp>.jpg". Two such uploads in the same second get the same
    // name here, and create_unique makes them distinct.
    if (is_uuid(base)) return "Telefon " + local_stamp() + ext;
    return out;
}

namespace {

constexpr const char* PART_PREFIX = ".phone-";
constexpr const char* PART_SUFFIX = ".part";

}  // namespace

CreatedFile create_part(const std::filesystem::path& folder) {
    // The random token separates concurrent uploads of one process. A name that already exists
    // costs one of 100 attempts, and any other open error is thrown at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = folder / (std::string(PART_PREFIX) + std::to_string(platform::process_id()) + "-" +
                                    core::random_token(6) + PART_SUFFIX);
        std::error_code ec;
        if (std::FILE* f = platform::open_new_file(path, ec)) return {path, FilePtr(f)};
        if (ec != std::errc::file_exists) throw std::system_error(ec);
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists));
}

void sweep_stale_parts(const std::filesystem::path& folder) {
    std::error_code ec;
    // The first listing error ends the sweep silently.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // The length test leaves at least one character between prefix and suffix.
        const std::size_t plen = std::strlen(PART_PREFIX), slen = std::strlen(PART_SUFFIX);
        if (n.size() <= plen + slen || n.compare(0, plen, PART_PREFIX) != 0 ||
            n.compare(n.size() - slen, slen, PART_SUFFIX) != 0)
            continue;
        const auto dash = n.find('-', plen);
        if (dash == std::string::npos) continue;
        // ".phone-1234-ab12cd.part" gives pid_text "1234".
        const std::string pid_text = n.substr(plen, dash - plen);
        // At most nine digits keeps the value within int, so stol and the cast cannot overflow.
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9)
            continue;
        const int pid = static_cast<int>(std::stol(pid_text));
        // Part files of this process and of any live process may still be completing, so they
        // stay.
        if (pid == platform::process_id() || platform::process_alive(pid)) continue;
        std::error_code rm;
        // An entry that is a link is left in place, and removal errors are ignored.
        if (!it->is_symlink(rm)) std::filesystem::remove(it->path(), rm);
    }
}

CreatedFile create_unique(const std::filesystem::path& folder, const std::string& name) {
    // Each failed attempt means a new file appeared; the bound only guards against a folder that
    // keeps reporting names as taken without them showing up.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // Each attempt asks for a fresh candidate, because the one that failed now exists.
        const auto path = core::unique_path(folder, name);
        std::error_code ec;
        if (std::FILE* f = platform::open_new_file(path, ec)) return {path, FilePtr(f)};
        if (ec != std::errc::file_exists) throw std::system_error(ec);
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists));
}

}  // namespace phone_upload
