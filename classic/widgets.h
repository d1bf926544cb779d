// The classic window's own widgets and the factories every screen builds from.
#pragma once

#include <QColor>
#include <QFrame>
#include <QImage>
#include <QPolygonF>
#include <QProgressBar>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace classic {

class Dialogs;

// Whether file drops are available: Qt always has them, so the drop zone always accepts drops and
// says so in its texts.
inline constexpr bool _DND_OK = true;

// The 12 control points of a rounded rectangle, in drawing order.
std::vector<QPointF> _round_pts(double x1, double y1, double x2, double y2, double r);
// `pts` as a closed, smoothed outline: each vertex becomes a quadratic curve (24 segments) from the
// middle of the edge before it to the middle of the edge after it, with the vertex as control point.
QPolygonF smooth_polygon(const std::vector<QPointF>& pts, int segments = 24);

// The PNG at `path` about `target` pixels wide: reduced by a whole factor (width / target, ties to
// even, at least 1) keeping every factor-th pixel of every factor-th row. Absent when unreadable.
std::optional<QImage> load_scaled_photo(const QString& path, int target);

// Text from the engine (UTF-8) for a widget.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A port field's text as a whole decimal number (blanks around it ignored); absent otherwise.
std::optional<int> port_number(const QString& text);

// A frame in the given background colour.
QFrame* colored_frame(QWidget* parent, const QColor& bg);

class RoundedButton : public QWidget {
    Q_OBJECT
public:
    struct Style {
        bool primary = true;
        int width = 180;
        int height = 44;
        int radius = 12;
        bool small = false;
        std::optional<QColor> bg;     // default: the parent's background colour
        std::optional<QColor> fill;   // a fill makes the scheme custom
        std::optional<QColor> fg;
        std::optional<QColor> hover;
    };
    // The usual styles: a scheme, a size, small text or not, on a background.
    static Style style(bool primary, int width, int height, bool small, const QColor& bg) {
        Style s;
        s.primary = primary;
        s.width = width;
        s.height = height;
        s.small = small;
        s.bg = bg;
        return s;
    }
    RoundedButton(QWidget* parent, const QString& text, std::function<void()> command, Style style);
    RoundedButton(QWidget* parent, const QString& text, std::function<void()> command = {})
        : RoundedButton(parent, text, std::move(command), Style{}) {}

    void set_primary(bool primary);
    void set_enabled(bool enabled);
    void set_text(const QString& text);

    bool is_enabled() const { return enabled_; }
    const QString& text() const { return text_; }
    bool is_primary() const { return primary_; }
    // The colour the shape is drawn in now (fill, hover fill, or CARD_LOW while disabled).
    QColor drawn_fill() const { return drawn_; }
    QColor text_colour() const;

    QSize sizeHint() const override { return {style_.width, style_.height}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    QColor fill() const;
    QColor hover_fill() const;
    void redraw(const QColor& fill);

    QString text_;
    std::function<void()> command_;
    Style style_;
    QColor bg_;
    bool primary_;
    bool enabled_ = true;
    QColor drawn_;
};

// The file drop target: click to choose, or drop a file from the desktop.
class DropZone : public QFrame {
    Q_OBJECT
public:
    DropZone(QWidget* parent, Dialogs& dialogs, std::function<void(const QString&)> on_file,
             std::optional<QImage> logo = std::nullopt, int height = 150);
    void set_file(const QString& path);
    const QString& selected() const { return selected_; }
    bool hovered() const { return hover_; }

    // The name as the zone shows it: 46 characters or more become the first 43 and "…".
    static QString shown_name(const QString& name);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void set_hover(bool on);

    Dialogs& dialogs_;
    std::function<void(const QString&)> on_file_;
    std::optional<QImage> logo_;
    int height_;
    QString selected_;
    bool hover_ = false;
};

// Progress of byte counts beyond what an int holds: the bar shows value / maximum.
class ByteBar : public QProgressBar {
public:
    explicit ByteBar(QWidget* parent);
    void set_maximum_bytes(std::int64_t max);
    void set_bytes(std::int64_t value);
    std::int64_t maximum_bytes() const { return max_; }
    std::int64_t bytes() const { return value_; }

private:
    std::int64_t max_ = 1;
    std::int64_t value_ = 0;
};

// A single-line entry in the window's look; `width` characters wide when given.
QLineEdit* dark_entry(QWidget* parent, const QString& text = {}, int width = 0);
// A card: the outer frame (placed by the caller) and the inner one, whose layout the caller fills.
struct Card {
    QFrame* outer;
    QWidget* inner;
    QVBoxLayout* layout;
};
Card make_card(QWidget* parent, const QString& title = {});
QLabel* lbl(QWidget* parent, const QString& text, const QColor& color, double size = 10, bool bold = false);
// Changes a label's text colour, keeping the rest of its look.
void set_label_colour(QLabel* label, const QColor& color);

}  // namespace classic
