#include "app/engine.h"

namespace app {

Engine::Engine(EventSink* sink)
    : events_(sink),
      account_(events_, [this](const std::string& url) { desktop_.desk().open_in_browser(url); }),
      history_(events_, [this](const History::Added& entry) { account_.report(entry); }),
      prompts_(events_),
      // A device heard at an address that encrypted before is never sent to unencrypted there.
      security_([this](const std::string& host, int port) { return nearby_.devices_at(host, port); }),
      receiver_(Intake::Shared{events_, prompts_, transfers_, history_, security_},
                [this](const ListenState& state) { listen_changed(state); }),
      sender_(events_, transfers_, history_, security_),
      // A receiver that announces it encrypts is never sent to unencrypted.
      nearby_(events_, [this](const std::string& host, int port) { security_.require_encryption_to(host, port); }),
      phone_(events_, history_),
      address_(events_, [this](const std::string& ip) { phone_.address_changed(ip); }),
      bridge_(events_, [this] {
          const ListenState s = receiver_.state();
          return json{{"listening", s.listening}, {"folder", s.folder}, {"history", history_._load_hist()}};
      }) {}

Engine::~Engine() {
    stop();
    join();
}

void Engine::listen_changed(const ListenState& state) {
    phone_.listen_changed(state);
    nearby_.listen_changed(state);
}

std::size_t Engine::work_in_progress() const { return transfers_.running() + prompts_.open(); }

void Engine::stop() {
    if (closing_.exchange(true)) return;
    events_.set_sink(nullptr);  // its owner may be going away too
    account_.stop();
    bridge_.stop();
    address_.stop();
    receiver_.shutdown();
    nearby_.stop();
    phone_.stop();  // the remote link, then the server
    prompts_.stop();
    security_.stop();
    transfers_.stop();
}

void Engine::join() {
    bridge_.join();
    address_.join();
    receiver_.join();
    sender_.join();
    nearby_.join();
    phone_.join();  // its request threads may still be recording in the history
    account_.join();  // last: every history entry's report goes out on its threads
}

}  // namespace app
