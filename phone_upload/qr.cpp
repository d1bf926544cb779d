/*
 * Builds QR codes with libqrencode and draws them either as SVG or as terminal block characters.
 * qr_matrix turns the library's module bytes into a dark/light grid. Both renderers start from
 * that grid and add a quiet zone of BORDER modules. Each renderer catches exceptions and returns
 * an empty string, so callers only need to test for emptiness.
 */
#include "phone_upload/qr.h"

#include <qrencode.h>

#include <memory>

namespace phone_upload {

namespace {

constexpr int BOX = 10;
constexpr int BORDER = 2;

// This deleter frees the QRcode on every path, early returns and exceptions included.
struct QrFree {
    void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

std::optional<QrMatrix> qr_matrix(const std::string& text) {
    // Version 0 lets the library pick the smallest version that fits; the text's bytes are encoded
    // unchanged.
    const std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M));
    if (!code) return std::nullopt;
    QrMatrix m;
    m.size = code->width;
    m.dark.resize(static_cast<std::size_t>(m.size) * m.size);
    // The lowest bit of each module byte marks a dark module.
    for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
    return m;
}

std::string make_qr_svg(const std::string& text) {
    try {
        const auto m = qr_matrix(text);
        if (!m) return {};
        // For a 25-module code, the side is (25+4)*10 = 290 units.
        const int side = (m->size + 2 * BORDER) * BOX;
        // One rectangle per horizontal run of dark modules keeps the path short.
        std::string d;
        for (int y = 0; y < m->size; ++y) {
            for (int x = 0; x < m->size;) {
                if (!m->at(x, y)) {
                    ++x;
                    continue;
                }
                // Dark modules at x 3..5 of row 0 give "M50,20h30v10h-30z".
                int run = 0;
                while (x + run < m->size && m->at(x + run, y)) ++run;
                // Appended piece by piece (GCC 12 warns falsely when a literal is added to a temporary).
                d.append("M").append(std::to_string((x + BORDER) * BOX)).append(",")
                    .append(std::to_string((y + BORDER) * BOX)).append("h").append(std::to_string(run * BOX))
                    .append("v").append(std::to_string(BOX)).append("h-").append(std::to_string(run * BOX)).append("z");
                x += run;
            }
        }
        const std::string s = std::to_string(side);
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"100%\" height=\"100%\" viewBox=\"0 0 " +
               s + " " + s + "\"><path d=\"" + d + "\" fill=\"#000000\"/></svg>";
    } catch (const std::exception&) {
        return {};
    }
}

std::string make_qr_blocks(const std::string& text, bool colours) {
    try {
        const auto m = qr_matrix(text);
        if (!m) return {};
        // Rows are consumed in pairs, so a 29-row side makes 15 lines. The last line's bottom row
        // (y 29) falls outside and reads as light.
        const int side = m->size + 2 * BORDER;
        // The lambda shifts to matrix coordinates and treats anything outside the matrix as light
        // quiet zone.
        auto dark = [&](int x, int y) {
            x -= BORDER;
            y -= BORDER;
            return x >= 0 && y >= 0 && x < m->size && y < m->size && m->at(x, y);
        };
        std::string out;
        for (int y = 0; y < side; y += 2) {
            if (colours) out += "\x1b[30;47m";
            for (int x = 0; x < side; ++x) {
                const bool top = dark(x, y), bottom = dark(x, y + 1);
                out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
            }
            // The colours are reset before the newline, so the background does not spill into the
            // next line.
            if (colours) out += "\x1b[0m";
            out += '\n';
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace phone_upload
