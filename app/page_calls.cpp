/*
 * Maps each page operation name to a function that takes its positional arguments out of a JSON
 * array and calls the matching Api method. One static table backs both page_operations, which
 * gives the names in table order, and call_page, which looks names up in a map built from that
 * same table on first use, so both see the same operations. Results that are not already JSON are
 * wrapped in json, and setup_dnd answers null.
 */
#include "app/page_calls.h"

#include <map>
#include <stdexcept>

#include "app/api.h"

namespace app {

namespace {

using Op = json (*)(Api&, const json&);

// A missing argument or a non-array args gives a shared static null rather than failing: arg([1],
// 3) is null, and so is arg({}, 0).
const json& arg(const json& args, std::size_t i) {
    static const json null_value;
    return args.is_array() && i < args.size() ? args[i] : null_value;
}

// Built once, on the first call, as a function-local static whose initialization the language
// makes thread-safe. A vector keeps the order that page_operations reports.
const std::vector<std::pair<std::string, Op>>& table() {
    // Each lambda captures nothing, so it converts to the plain function pointer Op and the table
    // holds no state.
    static const std::vector<std::pair<std::string, Op>> ops = {
        {"get_boot", [](Api& a, const json&) { return a.get_boot(); }},
        {"get_public_ip", [](Api& a, const json&) { return a.get_public_ip(); }},
        {"get_device", [](Api& a, const json&) { return json(a.get_device()); }},
        {"start_listening",
         [](Api& a, const json& v) { return a.start_listening(arg(v, 0), arg(v, 1), arg(v, 2)); }},
        {"stop_listening", [](Api& a, const json&) { return a.stop_listening(); }},
        {"answer_incoming", [](Api& a, const json& v) { return a.answer_incoming(arg(v, 0), arg(v, 1)); }},
        {"path_info", [](Api& a, const json& v) { return a.path_info(arg(v, 0)); }},
        {"select_folder_to_send", [](Api& a, const json&) { return a.select_folder_to_send(); }},
        {"send_file",
         [](Api& a, const json& v) { return a.send_file(arg(v, 0), arg(v, 1), arg(v, 2), arg(v, 3)); }},
        {"answer_plain", [](Api& a, const json& v) { return a.answer_plain(arg(v, 0), arg(v, 1)); }},
        {"get_security", [](Api& a, const json&) { return a.get_security(); }},
        {"set_security", [](Api& a, const json& v) { return a.set_security(arg(v, 0)); }},
        {"conn_text",
         [](Api& a, const json& v) { return json(a.conn_text(arg(v, 0), arg(v, 1), arg(v, 2), arg(v, 3))); }},
        {"parse_conn", [](Api& a, const json& v) { return a.parse_conn(arg(v, 0)); }},
        {"cancel_transfer", [](Api& a, const json& v) { return a.cancel_transfer(arg(v, 0)); }},
        {"nearby", [](Api& a, const json&) { return a.nearby(); }},
        {"get_nearby_visible", [](Api& a, const json&) { return a.get_nearby_visible(); }},
        {"set_nearby_visible", [](Api& a, const json& v) { return a.set_nearby_visible(arg(v, 0)); }},
        {"get_nearby_name", [](Api& a, const json&) { return a.get_nearby_name(); }},
        {"set_nearby_name", [](Api& a, const json& v) { return a.set_nearby_name(arg(v, 0)); }},
        {"open_url", [](Api& a, const json& v) { return a.open_url(arg(v, 0)); }},
        {"select_files", [](Api& a, const json&) { return a.select_files(); }},
        {"select_folder", [](Api& a, const json&) { return a.select_folder(); }},
        {"share_whatsapp", [](Api& a, const json& v) { return a.share_whatsapp(arg(v, 0)); }},
        {"start_view", [](Api& a, const json&) { return json(a.start_view()); }},
        {"get_clipboard", [](Api& a, const json&) { return json(a.get_clipboard()); }},
        {"set_clipboard", [](Api& a, const json& v) { return a.set_clipboard(arg(v, 0)); }},
        {"setup_dnd",
         [](Api& a, const json&) {
             // setup_dnd returns nothing, so the operation answers null.
             a.setup_dnd();
             return json(nullptr);
         }},
        {"open_path", [](Api& a, const json& v) { return a.open_path(arg(v, 0)); }},
        {"reveal_path", [](Api& a, const json& v) { return a.reveal_path(arg(v, 0)); }},
        {"file_info", [](Api& a, const json& v) { return a.file_info(arg(v, 0)); }},
        {"disk_free", [](Api& a, const json& v) { return a.disk_free(arg(v, 0)); }},
        {"get_history", [](Api& a, const json&) { return a.get_history(); }},
        {"get_stats", [](Api& a, const json&) { return a.get_stats(); }},
        {"get_library", [](Api& a, const json&) { return a.get_library(); }},
        {"clear_history", [](Api& a, const json&) { return a.clear_history(); }},
        {"login", [](Api& a, const json& v) { return a.login(arg(v, 0), arg(v, 1)); }},
        {"logout", [](Api& a, const json&) { return a.logout(); }},
        {"google_login", [](Api& a, const json&) { return a.google_login(); }},
        {"phone_tunnel_start", [](Api& a, const json&) { return a.phone_tunnel_start(); }},
        {"phone_tunnel_stop", [](Api& a, const json&) { return a.phone_tunnel_stop(); }},
        {"new_phone_link", [](Api& a, const json&) { return a.new_phone_link(); }},
        {"premiere_status", [](Api& a, const json&) { return a.premiere_status(); }},
    };
    return ops;
}

}  // namespace

const std::vector<std::string>& page_operations() {
    // The names are copied once; every later call returns this same vector.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (auto& [name, op] : table()) out.push_back(name);
        return out;
    }();
    return names;
}

json call_page(Api& api, const std::string& name, const json& args) {
    // Built once from the table. If a name appeared twice, the range constructor would keep its
    // first entry, since map insertion never overwrites.
    static const std::map<std::string, Op> by_name(table().begin(), table().end());
    auto it = by_name.find(name);
    // The message carries the name, as in "Unknown operation: foo".
    if (it == by_name.end()) throw std::invalid_argument("Unknown operation: " + name);
    return it->second(api, args);
}

}  // namespace app
