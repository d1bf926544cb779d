// One send from the send page: the single-file offer, the receiver's answer, the data from the
// resume offset, the closing message.
#include <filesystem>

#include "classic/app.h"
#include "core/constants.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/names.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/wire.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace classic {

namespace {

// How long the receiver may stay silent after the data before the send counts as failed.
constexpr auto ANSWER_TIMEOUT = std::chrono::minutes(5);
// A receiver that stops the transfer sends its reason before it closes; once the stream breaks,
// the reason is already here or never comes.
constexpr auto REASON_WAIT = std::chrono::seconds(2);
// The file was written to while it was sent: what arrives could not match what was offered.
constexpr const char* CHANGED = "Dosya gonderilirken degisti";

}  // namespace

void App::_send_worker(std::string path, std::string ip, int port, std::string pin) {
    auto status = [this](const std::string& text) { ui_queue.put(ui::SendStatus{text}); };
    core::ScopeExit enable([this] { ui_queue.put(ui::SendEnable{}); });
    net::Socket sock;
    core::ScopeExit untrack([this, &sock] {
        _untrack(&sock);
        sock.close();
    });
    try {
        const std::string name = fs::path(path).filename().string();
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        const std::string tid = core::transfer_id(name, size);
        status("Baglaniliyor " + ip + ":" + std::to_string(port) + "…");
        try {
            sock = net::Socket::connect(ip, port, settings_.connect_timeout);
            _track(&sock);  // closing the window wakes this send
        } catch (const net::ConnectError& e) {
            if (e.kind == net::ConnectFailure::refused) {
                _log_send("❌ Baglanti reddedildi. ALICI, 'Al' sekmesinde 'Dinlemeyi Baslat'a basmali. IP/Port dogru mu, "
                          "guvenlik duvari engelliyor mu kontrol et.");
                status("Baglanti reddedildi — alici dinlemede mi?");
                return;
            }
            if (e.kind == net::ConnectFailure::timed_out) {
                _log_send("❌ Baglanti zaman asimi. Ayni agda IP dogru mu? Internet uzerinden ise alicinin portu (51888) "
                          "yonlendirilmis ve DIS IP kullanilmis olmali.");
                status("Zaman asimi — port yonlendirme / IP?");
                return;
            }
            throw;
        }
        sock.enable_keepalive();
        core::send_json(sock, core::json{{"type", "offer"}, {"name", name}, {"size", size}, {"pin", pin}, {"tid", tid}});
        _log_send("Teklif gonderildi: " + name + " (" + core::human(static_cast<double>(size)) + "). Onay bekleniyor…");
        status("Karsi tarafin onayi bekleniyor…");

        const core::json resp = core::recv_json(sock);  // as long as the receiving user takes
        if (!resp.is_object()) throw core::ConnectionError("Alicidan gecersiz yanit");
        if (resp.value("accept", core::json(false)) != true) {
            const core::json r = resp.value("reason", core::json(nullptr));
            const std::string reason =
                core::clip(r.is_string() ? r.get<std::string>() : (r.is_null() ? "reddedildi" : r.dump()), 300);
            _log_send("❌ Gonderilemedi: " + reason);
            status("Reddedildi: " + reason);
            return;
        }
        const core::json h = resp.value("have", core::json(0));
        std::int64_t have = h.is_number_integer() ? h.get<std::int64_t>() : 0;
        if (have < 0 || have > size) have = 0;
        if (have > 0)
            _log_send("Kaldigi yerden devam: " + core::human(static_cast<double>(have)) + " zaten karsida, kalan " +
                      core::human(static_cast<double>(size - have)) + ".");
        else
            _log_send("Onaylandi, gonderiliyor…");

        ui_queue.put(ui::SendProgressMax{size});
        const double start = core::now_seconds();
        ui_queue.put(ui::SendProgress{have, size, start, have});
        core::InFile in{fs::path(path)};
        // Its length and last write before and after: a file rewritten meanwhile, even at the same
        // length, would arrive as a mix of old and new.
        const core::FileStamp before = in.stamp();
        if (before.size != size) throw core::ConnectionError(CHANGED);
        std::int64_t sent = have;
        while (sent < size) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(core::CHUNK, size - sent));
            const std::size_t n = sock.send_file(in.fd(), sent, want);
            // A file that shrank while it was sent cannot be completed: stop, so the receiver keeps
            // what arrived instead of waiting for bytes that will never come.
            if (n == 0) throw core::ConnectionError(CHANGED);
            sent += static_cast<std::int64_t>(n);
            ui_queue.put(ui::SendProgress{sent, size, start, have});
        }
        if (in.stamp() != before) throw core::ConnectionError(CHANGED);
        sock.set_idle_timeout(ANSWER_TIMEOUT);
        const core::json done = core::recv_json(sock);
        if (done.is_object() && done.value("ok", core::json(false)) == true) {
            _log_send("✅ Tamamlandi: " + name);
            status("Gonderim tamamlandi.");
        } else if (const std::string reason = core::failure_reason(done); !reason.empty()) {
            throw core::ConnectionError(reason);
        } else {
            _log_send("Karsi taraf tamamlandi bilgisi vermedi.");
        }
    } catch (const std::system_error& e) {
        // A receiver that stops the transfer says why before it closes: the stream breaks, and the
        // reason waits behind it.
        std::string reason;
        if (e.code() == std::errc::broken_pipe || e.code() == std::errc::connection_reset)
            reason = core::failure_reason(sock, REASON_WAIT);
        const std::string what = core::clip(reason.empty() ? std::string(e.what()) : reason, 300);
        _log_send("HATA: " + what);
        status("Hata: " + what);
    } catch (const std::exception& e) {
        const std::string what = core::clip(e.what(), 300);
        _log_send("HATA: " + what);
        status("Hata: " + what);
    }
}

}  // namespace classic
