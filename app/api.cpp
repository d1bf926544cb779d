/*
 * Forwards the page's and the command line's calls to the engine's parts (account, receiver,
 * sender, security, nearby, history, desktop, phone, bridge), turning json arguments into text and
 * numbers with as_text and as_int. Only get_boot, conn_text and parse_conn add logic of their own:
 * the start-up facts, the optional public address, and marking a linked receiver as
 * encryption-only. The destructor ends everything in a fixed order.
 */
#include "app/api.h"

#include "app/json_args.h"
#include "core/addresses.h"
#include "core/conn.h"
#include "core/constants.h"
#include "core/data_dir.h"
#include "core/names.h"
#include "core/random.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace app {

Api::~Api() {
    // Nothing may still run once Api is gone: the engine stops (page calls blocked in it return), the
    // page calls and front-end tasks end, then the engine's own threads.
    e_.stop();
    // Every page call and front-end task has returned once this wait ends, so the engine joined
    // next has no caller left.
    _workers.wait_all();
    e_.join();
}

std::string Api::_safe_rel(const json& rel) { return core::safe_rel(as_text(rel)); }

json Api::get_boot() {
    // Start-up calls of the account side; they leave the boot information unchanged.
    e_.account().start_background();
    // The record is read once so that user comes from one copy; logged_in() below reads it again.
    const json a = e_.account().record();
    // A record that is not an object, or has no user, gives a null user.
    json user = (a.is_object() && a.contains("user")) ? a["user"] : json(nullptr);
    json boot;
    boot["version"] = core::APP_VERSION;
    boot["logged_in"] = e_.account().logged_in();
    boot["user"] = user;
    // The local address at this call; a later change does not show in this result.
    boot["local_ip"] = core::get_local_ip();
    boot["default_folder"] = platform::utf8_of(core::home_dir() / "Downloads");
    boot["default_port"] = core::DEFAULT_PORT;
    // A fresh random PIN on every call, so each boot offers a new one.
    boot["pin"] = core::random_pin();
    boot["hostname"] = platform::host_name();
    return boot;
}

json Api::get_public_ip() { return e_.address().public_ip(); }

std::string Api::get_device() { return core::get_device_id(); }

std::string Api::conn_text(const json& ip, const json& port, const json& pin, const json& public_ip) {
    std::optional<std::string> pub;
    // A null public_ip, or one whose text is empty, leaves pub unset, so core::conn_text gets no
    // public address.
    if (!public_ip.is_null() && !as_text(public_ip).empty()) pub = as_text(public_ip);
    return core::conn_text(as_text(ip), as_text(port), as_text(pin), pub);
}

json Api::parse_conn(const json& text) {
    json found = core::parse_conn_info(as_text(text));
    // A link that says its receiver encrypts makes that receiver one never sent to unencrypted.
    if (found.value("secure", json(false)) == true) {
        if (const auto port = as_int(found["port"]))
            e_.security().require_encryption_to(as_text(found["ip"]), static_cast<int>(*port));
    }
    return found;
}

json Api::start_listening(const json& folder, const json& pin, const json& port) {
    return e_.receiver().start(as_text(folder), as_text(pin), as_int(port));
}
json Api::stop_listening() { return e_.receiver().stop(); }
json Api::answer_incoming(const json& rid, const json& ok) { return e_.prompts().answer(rid, ok); }
// Static on Sender: answered from the path alone, without the engine.
json Api::path_info(const json& path) { return Sender::path_info(as_text(path)); }
json Api::send_file(const json& path, const json& ip, const json& port, const json& pin) {
    return e_.sender().send(as_text(path), as_text(ip), as_int(port), as_text(pin));
}
json Api::cancel_transfer(const json& id) { return e_.transfers().cancel(id); }

json Api::answer_plain(const json& id, const json& ok) { return e_.security().answer_plain(id, ok); }
json Api::get_security() { return e_.security().get(); }
json Api::set_security(const json& settings) { return e_.security().set(settings); }

json Api::nearby() { return e_.nearby().list(); }
json Api::get_nearby_visible() { return e_.nearby().visible(); }
json Api::set_nearby_visible(const json& on) { return e_.nearby().set_visible(on); }
json Api::get_nearby_name() { return e_.nearby().name(); }
json Api::set_nearby_name(const json& name) { return e_.nearby().set_name(name); }

json Api::get_history() { return e_.history().entries(); }
json Api::get_stats() { return e_.history().stats(); }
json Api::get_library() { return e_.history().library(); }
json Api::clear_history() { return e_.history().clear(); }

json Api::select_files() { return e_.desktop().select_files(); }
json Api::select_folder() { return e_.desktop().select_folder(); }
json Api::select_folder_to_send() { return e_.desktop().select_folder_to_send(); }
std::string Api::get_clipboard() { return e_.desktop().get_clipboard(); }
json Api::set_clipboard(const json& text) { return e_.desktop().set_clipboard(text); }
json Api::open_path(const json& path) { return e_.desktop().open_path(path); }
json Api::reveal_path(const json& path) { return e_.desktop().reveal_path(path); }
json Api::file_info(const json& path) { return e_.desktop().file_info(path); }
json Api::disk_free(const json& folder) { return e_.desktop().disk_free(folder); }
json Api::share_whatsapp(const json& text) { return e_.desktop().share_whatsapp(text); }
json Api::open_url(const json& url) { return e_.desktop().open_url(url); }
std::string Api::start_view() { return e_.desktop().start_view(); }
void Api::setup_dnd() { e_.desktop().setup_dnd(); }

json Api::login(const json& email, const json& password) { return e_.account().login(email, password); }
json Api::logout() { return e_.account().logout(); }
json Api::google_login() { return e_.account().google_login(); }

json Api::phone_tunnel_start() { return e_.phone().tunnel_start(); }
json Api::phone_tunnel_stop() { return e_.phone().tunnel_stop(); }
json Api::new_phone_link() { return e_.phone().new_link(); }
json Api::premiere_status() { return e_.bridge().status(); }

}  // namespace app
