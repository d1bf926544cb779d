// QR codes of the phone page's address: the module matrix (libqrencode) and its SVG drawing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace phone_upload {

struct QrMatrix {
    int size = 0;            // modules per side, without a quiet zone
    std::vector<bool> dark;  // row by row

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// The QR code of `text` (error correction M, smallest fitting version); absent when it cannot be made.
std::optional<QrMatrix> qr_matrix(const std::string& text);

// SVG markup of the QR code of `text`: all dark modules as one path, 10 units per module, a quiet zone
// of 2 modules, and width and height "100%" so it fills the element that holds it. Empty on failure.
std::string make_qr_svg(const std::string& text);

// The QR code of `text` for a terminal: two module rows per line drawn with the half and full block
// characters (U+2580, U+2584, U+2588) for dark modules, with a quiet zone of 2 modules. With
// `colours`, each line is wrapped in ANSI codes for black on white, so the code reads the same on a
// dark terminal; without, dark modules are drawn on the terminal's own background. Empty on failure.
std::string make_qr_blocks(const std::string& text, bool colours);

}  // namespace phone_upload
