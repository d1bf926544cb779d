// Attention when an offer arrives while the window is not in front: the task-bar entry asks for
// attention and a desktop notification says who wants to send what; clicking it brings the window
// up, where the accept dialog waits.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "app/event_sink.h"

namespace shell {

// Where notifications go: the desktop's notification service (notifiers.h), or a test's recorder.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows a notification; `on_click` runs on the GUI thread when the user clicks it.
    virtual void notify(const QString& title, const QString& body, std::function<void()> on_click) = 0;
};

// Passes every event on to the next sink; an `incoming` offer also asks for attention when the
// window is not the active one. Lives on the GUI thread; events may come from any thread, and the
// window is looked at only on the GUI thread.
class AttentionSink : public QObject, public app::EventSink {
public:
    AttentionSink(QWidget* window, app::EventSink& next, Notifier& notifier);
    void emit(const std::string& event, const core::json& payload) noexcept override;
    void progress(const std::string& event, const app::Progress& p) noexcept override { _next.progress(event, p); }

    // The notification's text for an `incoming` payload (markup in it is shown as text).
    static QString offer_text(const core::json& payload);

private:
    void ask_for_attention(const QString& body);  // GUI thread

    QPointer<QWidget> _window;
    app::EventSink& _next;
    Notifier& _notifier;
};

}  // namespace shell
