// The event channel's window end: Api's events go to the page as calls of window.__qpOn. Events
// are queued as they come (from any thread) and delivered in batches: one script evaluation per
// frame carries every event pending at that moment, in emit order. A new batch starts only after
// the page has run the previous one, so a flood of progress events can never pile up scripts in
// the page; nothing is dropped or merged.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <mutex>
#include <string>
#include <vector>

#include "app/event_sink.h"

class QWebEnginePage;

namespace shell {

class PageEventSink : public QObject, public app::EventSink {
public:
    explicit PageEventSink(QObject* parent = nullptr);

    // Starts delivering to `page`; until then, and after detach(), events are dropped.
    void attach(QWebEnginePage* page);
    void detach();

    void emit(const std::string& event, const core::json& payload) noexcept override;

    // The script that delivers `messages` (JSON texts) to the page, in order.
    static std::string batch_script(const std::vector<std::string>& messages);

private:
    void flush();  // GUI thread

    std::mutex _m;
    std::vector<std::string> _queue;  // guarded by _m
    bool _scheduled = false;          // a flush is posted or a batch is in the page; guarded by _m
    bool _attached = false;           // guarded by _m
    QPointer<QWebEnginePage> _page;   // GUI thread
    QElapsedTimer _since_flush;       // GUI thread
    quint64 _batch_id = 0;            // GUI thread: the batch now in the page
};

}  // namespace shell
