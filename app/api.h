// Api: the page's facade over the engine. Every page-callable operation (app/page_calls.cpp) keeps its
// name and result here and forwards to the component that owns it; the facade itself holds no state
// but the engine and the threads that run page calls and front-end tasks.
#pragma once

#include <cstddef>
#include <string>

#include "app/engine.h"
#include "core/workers.h"

namespace app {

class Api {
public:
    explicit Api(EventSink* window = nullptr) : e_(window) {}
    // Stops the engine, waits for page calls and front-end tasks, then for the engine's threads.
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    Engine& engine() { return e_; }
    // The event channel's target; null drops every event.
    void set_window(EventSink* window) { e_.events().set_sink(window); }
    // The shell's desktop; null means a PlainDesktop (no window).
    void set_desktop(Desktop* desktop) { e_.desktop().set_desktop(desktop); }
    // Threads for page calls and the front end's own tasks, waited for when Api goes.
    core::Workers& workers() { return _workers; }
    // True once Api has begun to close: background starts do nothing, and waits end.
    bool closing() const { return e_.closing(); }
    void _emit(const std::string& event, const json& payload = nullptr) noexcept { e_.events().emit(event, payload); }
    static std::string _safe_rel(const json& rel);

    // ---- boot, identity and connection details ----
    json get_boot();
    json get_public_ip();
    std::string get_device();
    std::string conn_text(const json& ip, const json& port, const json& pin, const json& public_ip = nullptr);
    json parse_conn(const json& text);

    // ---- receiving and sending ----
    json start_listening(const json& folder, const json& pin, const json& port);
    json stop_listening();
    json answer_incoming(const json& rid, const json& ok);
    json path_info(const json& path);
    json send_file(const json& path, const json& ip, const json& port, const json& pin);
    json cancel_transfer(const json& id);
    std::size_t work_in_progress() { return e_.work_in_progress(); }

    // ---- encryption ----
    json answer_plain(const json& id, const json& ok);
    json get_security();
    json set_security(const json& settings);

    // ---- nearby receivers ----
    json nearby();
    json get_nearby_visible();
    json set_nearby_visible(const json& on);
    json get_nearby_name();
    json set_nearby_name(const json& name);

    // ---- history ----
    json get_history();
    json get_stats();
    json get_library();
    json clear_history();

    // ---- desktop ----
    json select_files();
    json select_folder();
    json select_folder_to_send();
    std::string get_clipboard();
    json set_clipboard(const json& text);
    json open_path(const json& path);
    json reveal_path(const json& path);
    json file_info(const json& path);
    json disk_free(const json& folder);
    json share_whatsapp(const json& text);
    json open_url(const json& url);
    std::string start_view();
    void setup_dnd();

    // ---- account ----
    json login(const json& email, const json& password);
    json logout();
    json google_login();

    // ---- phone, remote link and editor bridge ----
    json phone_tunnel_start();
    json phone_tunnel_stop();
    json new_phone_link();
    json premiere_status();

private:
    Engine e_;
    core::Workers _workers;  // last member: joined first, after the engine has stopped
};

}  // namespace app
