// The classic window's palette and faces. Every colour of the window is one of these, but for the
// Google button and the browser's success page, which name their own.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace classic {

inline const QColor BG{"#0e0e0e"};
inline const QColor CARD{"#181818"};
inline const QColor CARD_LOW{"#121212"};
inline const QColor FIELD{"#242424"};
inline const QColor BRIGHT{"#2e2e2e"};
inline const QColor BORDER{"#2a2a2a"};
inline const QColor PRIMARY{"#ff8e83"};
inline const QColor PRIMARY_H{"#ff766b"};
inline const QColor ON_PRIMARY{"#4f0004"};
inline const QColor SECONDARY{"#fd7e93"};
inline const QColor TEXT{"#ffffff"};
inline const QColor MUTED{"#adaaaa"};
inline const QColor FAINT{"#6f6d6d"};
inline const QColor GOOD{"#7ee59a"};
inline const QColor DROP_TINT{"#241a1a"};

inline constexpr const char* FONT = "Segoe UI";
inline constexpr const char* MONO_FONT = "Consolas";

// The window's face at `points`. Where "Segoe UI" is not installed (every system but Windows) the
// face is "DejaVu Sans", which Qt's own packages bring along and which covers the Turkish letters
// and the symbols of our texts; failing that, the toolkit's default face.
QFont ui_font(double points, bool bold = false);
// The log panes' face: "Consolas", else "DejaVu Sans Mono", else the system's fixed face.
QFont mono_font(double points);

// "#rrggbb" for style sheets.
inline QString css(const QColor& c) { return c.name(); }

}  // namespace classic
