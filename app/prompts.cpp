#include "app/prompts.h"

#include <cstdio>
#include <functional>
#include <thread>

#include "app/json_args.h"
#include "core/format.h"
#include "core/text.h"
#include "net/socket.h"

namespace app {

bool Prompts::ask(const Offer& offer, const net::Socket* conn) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.6f", core::now_seconds());
    auto prompt = std::make_shared<Pending>();
    std::string rid;
    {
        std::lock_guard lk(_pending_lock);
        if (closing_) return false;
        rid = std::string(stamp) + "-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
              "-" + std::to_string(rid_seq_++);
        _pending[rid] = prompt;
    }
    // The name on one line with its invisible characters shown, so it cannot forge the prompt's
    // other lines or hide its real extension.
    const std::string shown = core::prompt_text(offer.name);
    json payload;
    payload["rid"] = rid;
    payload["peer"] = offer.peer;
    payload["name"] = shown;
    payload["size"] = offer.size;
    payload["size_h"] = core::human(static_cast<double>(offer.size));
    payload["free_h"] = core::human(static_cast<double>(offer.free_bytes));
    payload["fits"] = offer.fits;
    payload["is_folder"] = offer.is_folder;
    payload["secure"] = conn && conn->is_tls();
    events_.emit("incoming", payload);
    std::unique_lock lk(_pending_lock);
    // No time limit for the user; a glance at the connection four times a second notices a sender
    // that gave up, so its item is not held by a prompt nobody can act on.
    while (!prompt->cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return prompt->raised; })) {
        if (conn && conn->peer_closed()) {
            _pending.erase(rid);
            throw PromptWithdrawn(rid, shown);  // told once the item's claim has been given back
        }
    }
    _pending.erase(rid);
    return prompt->ok;
}

json Prompts::answer(const json& rid, const json& ok) {
    std::lock_guard lk(_pending_lock);
    auto it = _pending.find(as_text(rid));
    if (it != _pending.end()) {
        it->second->ok = as_bool(ok);
        it->second->raised = true;
        it->second->cv.notify_all();
    }
    return json{{"ok", true}};
}

std::size_t Prompts::open() const {
    std::lock_guard lk(_pending_lock);
    return _pending.size();
}

void Prompts::stop() {
    std::lock_guard lk(_pending_lock);
    closing_ = true;
    for (auto& [rid, p] : _pending) {
        p->raised = true;
        p->ok = false;
        p->cv.notify_all();
    }
}

}  // namespace app
