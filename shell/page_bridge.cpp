/*
 * Serves the page's window.api: the bootstrap script gives the page one promise-returning function
 * per operation. Each call travels over the web channel to call(), which runs it on a worker
 * thread and sends the JSON result back as a reply signal keyed by the call id. A shared Link lets
 * a worker that outlives the bridge see, under its mutex, that the bridge is gone and drop the
 * reply.
 */
#include "shell/page_bridge.h"

#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <exception>
#include <mutex>

#include "app/api.h"
#include "app/page_calls.h"

namespace shell {

struct PageBridge::Link {
    std::mutex m;
    PageBridge* bridge = nullptr;  // null once the bridge is gone
};

PageBridge::PageBridge(app::Api& api, QObject* parent)
    : QObject(parent), _api(api), _link(std::make_shared<Link>()) {
    _link->bridge = this;
}

// Clearing under the lock means a worker that already holds it finishes queuing its reply first,
// and any later worker sees null.
PageBridge::~PageBridge() {
    std::lock_guard lk(_link->m);
    _link->bridge = nullptr;
}

void PageBridge::call(int id, const QString& name, const QString& args) {
    auto link = _link;
    app::Api& api = _api;
    // Copied into std::string so the worker owns its inputs and never touches the QStrings.
    const std::string op = name.toStdString();
    const std::string arg_text = args.toStdString();
    api.workers().spawn([link, &api, id, op, arg_text] {
        bool ok = true;
        std::string result;
        try {
            const core::json parsed = core::json::parse(arg_text);
            // Dumped as ASCII with invalid UTF-8 replaced, so the text always converts; a
            // std::exception rejects the promise with its message, and any other throw with the
            // text failed.
            result = app::call_page(api, op, parsed).dump(-1, ' ', true, core::json::error_handler_t::replace);
        } catch (const std::exception& e) {
            ok = false;
            result = core::json(std::string(e.what())).dump(-1, ' ', true, core::json::error_handler_t::replace);
        } catch (...) {
            ok = false;
            result = "\"failed\"";
        }
        std::lock_guard lk(link->m);
        if (!link->bridge) return;
        PageBridge* bridge = link->bridge;
        const QString text = QString::fromStdString(result);
        // The reply is sent from the GUI thread, where the channel lives.
        QMetaObject::invokeMethod(bridge, [bridge, id, ok, text] { Q_EMIT bridge->reply(id, ok, text); },
                                  Qt::QueuedConnection);
    });
}

QString PageBridge::bootstrap_script() {
    QFile lib(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // Without the library the shim cannot reach the channel, so startup stops.
    if (!lib.open(QIODevice::ReadOnly)) qFatal("qwebchannel.js is missing from Qt WebChannel");
    QString names;
    for (const auto& n : app::page_operations()) {
        if (!names.isEmpty()) names += ',';
        // Builds the JavaScript array literal; two operations named x and y give "x","y".
        names += '"' + QString::fromStdString(n) + '"';
    }
    // Calls made before the channel is up wait in a queue; window.api exists from the start, so the
    // page's scripts can call it at once.
    static const char* shim = R"JS(
(function () {
  var names = [%1];
  var pending = {}, nextId = 1, bridge = null, queue = [];
  function send(c) { bridge.call(c[0], c[1], JSON.stringify(c[2])); }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.vantelo;
    bridge.reply.connect(function (id, ok, text) {
      var p = pending[id];
      if (!p) return;
      delete pending[id];
      var value = null;
      try { value = JSON.parse(text); } catch (e) { value = text; }
      if (ok) p.resolve(value); else p.reject(new Error(String(value)));
    });
    var waiting = queue; queue = null;
    waiting.forEach(send);
  });
  var api = {};
  names.forEach(function (name) {
    api[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var call = [nextId++, name, args];
        pending[call[0]] = { resolve: resolve, reject: reject };
        if (queue) queue.push(call); else send(call);
      });
    };
  });
  Object.defineProperty(window, "api", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";
    // The library comes first, so QWebChannel is defined when the shim runs; %1 takes the names
    // list.
    return QString::fromUtf8(lib.readAll()) + QString::fromUtf8(shim).arg(names);
}

}  // namespace shell
