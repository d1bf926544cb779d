// What the classic window asks of the desktop: message boxes, file and folder choosers, the
// default browser. One virtual seam, so tests capture boxes instead of showing them.
#pragma once

#include <QString>

class QWidget;

namespace classic {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void error(QWidget* parent, const QString& title, const QString& text);
    // True for Yes.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
    // One existing file, no filter; empty when cancelled.
    virtual QString open_file(QWidget* parent);
    // Empty when cancelled.
    virtual QString choose_folder(QWidget* parent, const QString& start);
    // Through the system's default handler (browser, mail program); false when none took it.
    virtual bool open_url(const QString& url);
};

}  // namespace classic
