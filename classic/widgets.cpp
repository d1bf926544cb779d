/*
 * Holds the classic window's drawn widgets and the factories that build its styled parts. Rounded
 * shapes come from _round_pts fed into smooth_polygon, which both RoundedButton and DropZone fill
 * in paintEvent. RoundedButton keeps the colour it paints in drawn_, and its setters and hover
 * events change that colour through redraw. DropZone keeps the chosen path and a hover flag, and
 * reports a file picked by click or drop through its callback. ByteBar maps 64-bit byte counts
 * onto a fixed step range, and the factories build entries, labels and cards from the palette in
 * style.h.
 */
#include "classic/widgets.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

#include "classic/dialogs.h"
#include "classic/style.h"
#include "core/format.h"

namespace classic {

// Each corner gives three points: the point r before it, the corner, and the point r after it.
// After smoothing, the corner at (x2,y1) becomes a curve from (x2-r/2,y1) to (x2,y1+r/2). With
// r=12 and x2=179, that runs from (173,1) to (179,7).
std::vector<QPointF> _round_pts(double x1, double y1, double x2, double y2, double r) {
    return {{x1 + r, y1}, {x2 - r, y1}, {x2, y1},     {x2, y1 + r}, {x2, y2 - r}, {x2, y2},
            {x2 - r, y2}, {x1 + r, y2}, {x1, y2},     {x1, y2 - r}, {x1, y1 + r}, {x1, y1}};
}

QPolygonF smooth_polygon(const std::vector<QPointF>& pts, int segments) {
    QPolygonF out;
    const std::size_t n = pts.size();
    // A list of fewer than 3 points gives an empty polygon, so nothing is painted.
    if (n < 3) return out;
    for (std::size_t i = 0; i < n; ++i) {
        const QPointF& prev = pts[(i + n - 1) % n];
        const QPointF& c = pts[i];
        const QPointF& next = pts[(i + 1) % n];
        const QPointF a = (prev + c) / 2, b = (c + next) / 2;
        // Step 0 of every vertex after the first is the same point as the previous vertex's last
        // step, because both are the middle of their shared edge, so it is skipped. With 12 points
        // and 24 segments the outline has 25 + 11×24 = 289 points. The last point equals the
        // first, which closes the outline.
        for (int s = (i == 0 ? 0 : 1); s <= segments; ++s) {
            const double t = static_cast<double>(s) / segments;
            // This is a quadratic Bézier: it runs from a to b and is pulled toward the vertex c.
            out << (1 - t) * (1 - t) * a + 2 * (1 - t) * t * c + t * t * b;
        }
    }
    return out;
}

std::optional<QImage> load_scaled_photo(const QString& path, int target) {
    QImage img(path);
    if (img.isNull() || target <= 0) return std::nullopt;
    // nearbyint rounds half to even under the default rounding mode.
    const int factor = std::max(1, static_cast<int>(std::nearbyint(static_cast<double>(img.width()) / target)));
    // At factor 1 the image comes back unscaled and in its loaded format.
    if (factor == 1) return img;
    img = img.convertToFormat(QImage::Format_ARGB32);
    // Ceiling division lets a last partial block still give a pixel. A width of 1001 at factor 2
    // gives 501 columns, and the last one samples x = 1000.
    const int w = (img.width() + factor - 1) / factor, h = (img.height() + factor - 1) / factor;
    QImage out(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.setPixel(x, y, img.pixel(x * factor, y * factor));
    return out;
}

std::optional<int> port_number(const QString& text) {
    bool ok = false;
    const QString t = text.trimmed();
    const int port = t.toInt(&ok, 10);
    // toInt accepts a leading '+', so that case is refused here: "+80" gives nothing while " 80 "
    // gives 80. The range is not checked here.
    if (!ok || t.startsWith('+')) return std::nullopt;
    return port;
}

QFrame* colored_frame(QWidget* parent, const QColor& bg) {
    auto* f = new QFrame(parent);
    // Without autoFillBackground the palette's Window colour would not be painted behind the
    // frame.
    f->setAutoFillBackground(true);
    QPalette p = f->palette();
    p.setColor(QPalette::Window, bg);
    f->setPalette(p);
    return f;
}

// ---- RoundedButton ----

RoundedButton::RoundedButton(QWidget* parent, const QString& text, std::function<void()> command, Style style)
    : QWidget(parent), text_(text), command_(std::move(command)), style_(std::move(style)), primary_(style_.primary) {
    // The background is fixed when the button is made. It is the style's bg if given, else the
    // parent's Window colour at that moment, else BG. It paints the corners outside the rounded
    // shape.
    bg_ = style_.bg ? *style_.bg : (parent ? parent->palette().color(QPalette::Window) : BG);
    setMinimumSize(style_.width, style_.height);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    drawn_ = fill();
}

// A custom fill overrides the primary/secondary scheme entirely.
QColor RoundedButton::fill() const {
    if (style_.fill) return *style_.fill;
    return primary_ ? PRIMARY : FIELD;
}

QColor RoundedButton::hover_fill() const {
    if (style_.fill) return style_.hover ? *style_.hover : *style_.fill;
    return primary_ ? PRIMARY_H : BRIGHT;
}

QColor RoundedButton::text_colour() const {
    // A custom scheme without fg draws its text in ON_PRIMARY.
    if (style_.fill) return style_.fg ? *style_.fg : ON_PRIMARY;
    return primary_ ? ON_PRIMARY : TEXT;
}

void RoundedButton::redraw(const QColor& fill) {
    drawn_ = fill;
    update();
}

void RoundedButton::set_primary(bool primary) {
    // With a custom fill primary_ stays as it is, so the call only repaints.
    if (!style_.fill) primary_ = primary;
    // Every setter paints a disabled button in CARD_LOW. redraw only stores the colour and
    // schedules a repaint.
    redraw(enabled_ ? fill() : CARD_LOW);
}

void RoundedButton::set_enabled(bool enabled) {
    enabled_ = enabled;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    redraw(enabled ? fill() : CARD_LOW);
}

void RoundedButton::set_text(const QString& text) {
    text_ = text;
    redraw(enabled_ ? fill() : CARD_LOW);
}

void RoundedButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), bg_);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The shape and the text box use the style's width and height, not the widget's current size.
    // The outline sits one pixel inside that size.
    path.addPolygon(smooth_polygon(_round_pts(1, 1, style_.width - 1, style_.height - 1, style_.radius)));
    path.closeSubpath();
    p.fillPath(path, drawn_);
    p.setPen(text_colour());
    p.setFont(ui_font(style_.small ? 9 : 10, true));
    p.drawText(QRectF(0, 0, style_.width, style_.height), Qt::AlignCenter, text_);
}

void RoundedButton::enterEvent(QEnterEvent*) {
    // Hovering does nothing while the button is disabled, so CARD_LOW stays.
    if (enabled_) redraw(hover_fill());
}

void RoundedButton::leaveEvent(QEvent*) {
    if (enabled_) redraw(fill());
}

void RoundedButton::mousePressEvent(QMouseEvent* e) {
    // The command fires on press, not release, and only for the left button while enabled.
    if (e->button() == Qt::LeftButton && enabled_ && command_) command_();
}

// ---- DropZone ----

DropZone::DropZone(QWidget* parent, Dialogs& dialogs, std::function<void(const QString&)> on_file,
                   std::optional<QImage> logo, int height)
    : QFrame(parent), dialogs_(dialogs), on_file_(std::move(on_file)), logo_(std::move(logo)), height_(height) {
    setFixedHeight(height);
    // Because _DND_OK is true, drops are always enabled.
    setAcceptDrops(_DND_OK);
    setFocusPolicy(Qt::NoFocus);
}

QString DropZone::shown_name(const QString& name) {
    const std::u32string chars = name.toStdU32String();
    // The length is counted in code points, so a character outside the BMP counts as one. A
    // 45-character name is kept whole; a 46-character name is shown as 43 characters plus "…".
    if (chars.size() < 46) return name;
    return QString::fromStdU32String(chars.substr(0, 43)) + QString::fromUtf8("…");
}

void DropZone::set_file(const QString& path) {
    selected_ = path;
    update();
}

void DropZone::set_hover(bool on) {
    hover_ = on;
    update();
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), CARD);
    p.setRenderHint(QPainter::Antialiasing);
    // Before layout the width can still be 0 or 1, so 400 is used instead. The height comes from
    // the constructor, not from height().
    const double w = width() > 1 ? width() : 400, h = height_, cx = w / 2;
    QPainterPath path;
    path.addPolygon(smooth_polygon(_round_pts(2, 2, w - 2, h - 2, 16)));
    path.closeSubpath();
    p.fillPath(path, hover_ ? DROP_TINT : CARD_LOW);
    p.setPen(QPen(hover_ ? PRIMARY : BORDER, 2));
    p.drawPath(path);

    auto text_at = [&](double y, const QString& text, const QColor& colour, const QFont& font) {
        p.setPen(colour);
        p.setFont(font);
        // Each text is centred in a 60-pixel band around y.
        p.drawText(QRectF(0, y - 30, w, 60), Qt::AlignCenter, text);
    };
    if (!selected_.isEmpty()) {
        const QFileInfo info(selected_);
        const QString size =
            info.exists() ? QString::fromStdString(core::human(static_cast<double>(info.size()))) : QString();
        text_at(h / 2 - 22, QString::fromUtf8("✓"), GOOD, ui_font(26, true));
        text_at(h / 2 + 10, shown_name(info.fileName()), TEXT, ui_font(11, true));
        text_at(h / 2 + 30, size + QString::fromUtf8("  ·  degistirmek icin tikla / surukle"), MUTED, ui_font(9));
        return;
    }
    double ty;
    if (logo_) {
        // The logo is centred across the zone, with its middle 30 pixels above the zone's middle.
        p.drawImage(QPointF(cx - logo_->width() / 2.0, h / 2 - 30 - logo_->height() / 2.0), *logo_);
        ty = h / 2 + 22;
    } else {
        text_at(h / 2 - 20, QString::fromUtf8("⬇"), PRIMARY, ui_font(30, true));
        ty = h / 2 + 14;
    }
    text_at(ty, _DND_OK ? "Dosyayi buraya surukle" : "Gondermek icin dosya sec", TEXT, ui_font(12, true));
    text_at(ty + 20, _DND_OK ? "ya da tiklayarak sec" : "tiklayarak sec", MUTED, ui_font(9));
}

void DropZone::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const QString path = dialogs_.open_file(this);
    // An empty path means the dialog was cancelled, which keeps the current selection.
    if (path.isEmpty()) return;
    set_file(path);
    // The zone's own state and repaint are updated before the callback runs.
    if (on_file_) on_file_(path);
}

void DropZone::enterEvent(QEnterEvent*) { set_hover(true); }
void DropZone::leaveEvent(QEvent*) { set_hover(false); }

void DropZone::dragEnterEvent(QDragEnterEvent* e) {
    // Drags without URLs are not accepted, so they can never be dropped here.
    if (!e->mimeData()->hasUrls()) return;
    e->acceptProposedAction();
    set_hover(true);
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) { set_hover(false); }

void DropZone::dropEvent(QDropEvent* e) {
    // Hover is cleared even when nothing usable is dropped.
    set_hover(false);
    // The first local path that is an existing regular file; folders and the rest are ignored.
    for (const QUrl& url : e->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (info.isFile()) {
            // Only the first usable file is taken, and the rest of the drop is ignored.
            e->acceptProposedAction();
            set_file(path);
            if (on_file_) on_file_(path);
            return;
        }
    }
}

// ---- ByteBar ----

namespace {
// QProgressBar holds only int values, so byte counts are shown as a share of this fixed range.
constexpr int BAR_STEPS = 1'000'000;
}

ByteBar::ByteBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, BAR_STEPS);
    setValue(0);
    setTextVisible(false);
    setFixedHeight(8);
    setStyleSheet(QString("QProgressBar { background: %1; border: none; } QProgressBar::chunk { background: %2; }")
                      .arg(css(CARD_LOW), css(PRIMARY)));
}

void ByteBar::set_maximum_bytes(std::int64_t max) {
    // A maximum of zero or below becomes 1, which avoids division by zero. The bar also goes back
    // to empty.
    max_ = std::max<std::int64_t>(1, max);
    set_bytes(0);
}

void ByteBar::set_bytes(std::int64_t value) {
    value_ = value;
    // The share is clamped: 3 GiB of 4 GiB gives 0.75, or 750000 steps. Negative counts or counts
    // past the maximum show as empty or full, but value_ keeps the raw number.
    const double share = std::clamp(static_cast<double>(value) / static_cast<double>(max_), 0.0, 1.0);
    setValue(static_cast<int>(share * BAR_STEPS));
}

// ---- factories ----

QLineEdit* dark_entry(QWidget* parent, const QString& text, int width) {
    auto* e = new QLineEdit(text, parent);
    e->setFont(ui_font(10));
    e->setFrame(false);
    e->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; padding: 3px; }"
                             "QLineEdit:focus { border-color: %4; }"
                             "QLineEdit:disabled { background: %5; color: %6; }")
                         .arg(css(FIELD), css(TEXT), css(BORDER), css(PRIMARY), css(CARD_LOW), css(MUTED)));
    // The width is that many average characters plus 10 pixels for padding and border.
    if (width > 0) e->setFixedWidth(e->fontMetrics().averageCharWidth() * width + 10);
    return e;
}

Card make_card(QWidget* parent, const QString& title) {
    auto* outer = new QFrame(parent);
    outer->setObjectName("card");
    // The selector names the object "card", so only the outer frame gets the border, and frames
    // inside it are not styled by this sheet.
    outer->setStyleSheet(QString("QFrame#card { background: %1; border: 1px solid %2; }").arg(css(CARD), css(BORDER)));
    auto* outer_layout = new QVBoxLayout(outer);
    outer_layout->setContentsMargins(17, 15, 17, 15);  // 16 and 14 inside the 1-pixel border
    // The inner frame takes its colour from the palette, not from a style sheet.
    auto* inner = colored_frame(outer, CARD);
    outer_layout->addWidget(inner);
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (!title.isEmpty()) {
        // An untitled card skips both the label and its 8-pixel gap.
        layout->addWidget(lbl(inner, title, FAINT, 8, true));
        layout->addSpacing(8);
    }
    return {outer, inner, layout};
}

QLabel* lbl(QWidget* parent, const QString& text, const QColor& color, double size, bool bold) {
    auto* l = new QLabel(text, parent);
    l->setFont(ui_font(size, bold));
    set_label_colour(l, color);
    return l;
}

void set_label_colour(QLabel* label, const QColor& color) {
    // This replaces the label's whole style sheet with just a colour and a transparent background.
    label->setStyleSheet(QString("QLabel { color: %1; background: transparent; }").arg(css(color)));
}

}  // namespace classic
