#include "shell/event_channel.h"

#include <QTimer>
#include <algorithm>
#include <QWebEnginePage>

namespace shell {

namespace {
constexpr int FRAME_MS = 16;
constexpr int WATCHDOG_MS = 2000;
}

PageEventSink::PageEventSink(QObject* parent) : QObject(parent) { _since_flush.start(); }

void PageEventSink::attach(QWebEnginePage* page) {
    _page = page;
    std::lock_guard lk(_m);
    _attached = true;
}

void PageEventSink::detach() {
    _page = nullptr;
    std::lock_guard lk(_m);
    _attached = false;
    _queue.clear();
}

void PageEventSink::emit(const std::string& event, const core::json& payload) noexcept {
    try {
        core::json message;
        message["event"] = event;
        message["payload"] = payload;
        // Pure ASCII (every other character as \uXXXX), so any text survives inside a script;
        // invalid UTF-8 becomes U+FFFD rather than costing the whole event.
        std::string text = message.dump(-1, ' ', true, core::json::error_handler_t::replace);
        std::lock_guard lk(_m);
        if (!_attached) return;
        _queue.push_back(std::move(text));
        if (_scheduled) return;
        _scheduled = true;
        QMetaObject::invokeMethod(this, &PageEventSink::flush, Qt::QueuedConnection);
    } catch (...) {
        // Delivery never fails its caller.
    }
}

std::string PageEventSink::batch_script(const std::vector<std::string>& messages) {
    std::string script =
        "(function(q){var f=window.__qpOn;if(typeof f!=='function')return;"
        "for(var i=0;i<q.length;i++){try{f(q[i]);}catch(e){console.error(e);}}})([";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) script += ',';
        script += messages[i];
    }
    script += "]);";
    return script;
}

void PageEventSink::flush() {
    std::vector<std::string> batch;
    {
        std::lock_guard lk(_m);
        batch.swap(_queue);
        if (batch.empty() || !_page) {
            _scheduled = false;
            return;
        }
    }
    _since_flush.restart();
    const quint64 id = ++_batch_id;
    // The next batch waits until the page has run this one (its callback) and the frame is over.
    // Should the callback never come (the page reloads meanwhile), a watchdog moves on.
    auto next = [this, id] {
        if (id != _batch_id) return;
        ++_batch_id;
        const int wait = static_cast<int>(std::max<qint64>(0, FRAME_MS - _since_flush.elapsed()));
        QTimer::singleShot(wait, this, &PageEventSink::flush);
    };
    _page->runJavaScript(QString::fromStdString(batch_script(batch)), [next](const QVariant&) { next(); });
    QTimer::singleShot(WATCHDOG_MS, this, next);
}

}  // namespace shell
