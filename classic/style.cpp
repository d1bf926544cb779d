/*
 * Finds the window's text face and log face once per process by picking the first listed family
 * that the font database knows. It then hands out a fresh copy at the requested size on each call.
 */
#include "classic/style.h"

#include <QFontDatabase>
#include <QFontInfo>

namespace classic {

namespace {

QString first_installed(std::initializer_list<const char*> families) {
    const QStringList installed = QFontDatabase::families();
    for (const char* f : families)
        if (installed.contains(QString::fromUtf8(f), Qt::CaseInsensitive)) return QString::fromUtf8(f);
    return {};
}

}  // namespace

QFont ui_font(double points, bool bold) {
    // Static, so the lookup runs only on the first call, and later calls reuse the family that was
    // found then.
    static const QString family = first_installed({FONT, "DejaVu Sans"});
    QFont f = family.isEmpty() ? QFont() : QFont(family);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

QFont mono_font(double points) {
    static const QString family = first_installed({MONO_FONT, "DejaVu Sans Mono"});
    QFont f = family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont(family);
    f.setPointSizeF(points);
    return f;
}

}  // namespace classic
