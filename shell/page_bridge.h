// The page's window.api: one promise-returning function per page operation. The page calls
// through Qt WebChannel; each call runs on a worker thread of its own (a call may block for a
// minute, or wait for another call, as an accept prompt waits for its answer), and its result
// goes back to the page as a reply that settles the promise.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace app {
class Api;
}

namespace shell {

class PageBridge : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(app::Api& api, QObject* parent = nullptr);
    ~PageBridge() override;

    // The script injected before the page's own: qwebchannel.js and the window.api shim.
    static QString bootstrap_script();

public Q_SLOTS:
    // `args` is a JSON array; the answer comes as reply(id, ok, JSON text).
    void call(int id, const QString& name, const QString& args);

Q_SIGNALS:
    void reply(int id, bool ok, const QString& result);

private:
    struct Link;  // lets worker threads reach this object only while it lives
    app::Api& _api;
    std::shared_ptr<Link> _link;
};

}  // namespace shell
