// A small blocking HTTP client for tests that talk to the application's HTTP services the way a
// browser or the editor's panel does: one request per connection, the whole answer read back.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <string>

namespace test {

// A failed exchange leaves status at 0 and puts the reason in error: the read's error message or
// the text of a thrown exception.
struct HttpAnswer {
    int status = 0;  // 0: no answer (refused, closed, timed out)
    unsigned version = 0;  // 10 for HTTP/1.0
    std::map<std::string, std::string> headers;  // field names lowercased
    std::string body;
    std::string error;

    // Empty when the field is absent; a repeated field gives its first value, since emplace keeps
    // the first entry for a name.
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline HttpAnswer http_request(const std::string& host, int port, const std::string& method,
                               const std::string& target, const std::string& body = {},
                               std::chrono::seconds timeout = std::chrono::seconds(10)) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    HttpAnswer out;
    try {
        boost::asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        // One deadline covers connect, write and read together; when it passes, the step that was
        // running fails and the answer carries only an error.
        stream.expires_after(timeout);
        stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host),
                                                      static_cast<unsigned short>(port)));
        http::request<http::string_body> req{http::string_to_verb(method), target, 10};
        // A verb Beast does not know is sent as its own text, so a test can try a method the
        // server does not support.
        if (req.method() == http::verb::unknown) req.method_string(method);
        req.set(http::field::host, host + ":" + std::to_string(port));
        req.set(http::field::user_agent, "Mozilla/5.0 (test)");
        // Content-Length is set only when there is a body; an empty body sends none.
        if (!body.empty()) {
            req.body() = body;
            req.prepare_payload();
        }
        http::write(stream, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        beast::error_code ec;
        http::read(stream, buf, res, ec);
        // End of stream is not treated as a failure, so an answer that ends when the server closes
        // is still taken.
        if (ec && ec != http::error::end_of_stream) {
            out.error = ec.message();
            return out;
        }
        out.status = static_cast<int>(res.result_int());
        out.version = res.version();
        for (const auto& f : res) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.headers.emplace(name, std::string(f.value()));
        }
        out.body = res.body();
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

// A plain GET on IPv4 loopback, with the ten-second default limit.
inline HttpAnswer http_get(int port, const std::string& target) {
    return http_request("127.0.0.1", port, "GET", target);
}

}  // namespace test
