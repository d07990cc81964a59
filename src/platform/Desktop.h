#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

// A modal alert: title, text, buttons in order and at most one accessory.
struct Alert {
    enum class Style { Informational, Warning };

    QString title;
    QString text;
    QStringList buttons;                 // in order; empty means the one acknowledgement button
    Style style = Style::Informational;
    // Which button Return presses: the first unless set; -1 for none.
    std::optional<int> returnButton;
    // The harmless button, chosen by Esc and by the window's close button. Unset: the
    // single button of a one-button alert; an alert of several buttons without a
    // harmless one ignores Esc and close.
    std::optional<int> dismissButton;

    // Accessories (at most one is used, in this order of preference).
    // What a screen reader calls the pop-up or field ("Адрес сервера"); the title when empty.
    QString accessoryName;
    QStringList popupItems;              // a pop-up list
    int popupSelected = 0;
    std::optional<QString> fieldPlaceholder; // a one-line text field, focused
    QSize fieldSize{320, 24};
    QImage image;                        // a picture, e.g. a QR code
    QSize imageSize;                     // scaled to fit this, keeping proportions; empty: as it is
};

// The usual acknowledgement button of a Russian desktop, for alerts with a single button.
inline const QString acknowledgeButton = QStringLiteral("ОК");

struct AlertAnswer {
    int button = 0;                      // index into the alert's buttons; -1 when none was
                                         // chosen (the app quit while it was open)
    QString buttonTitle;
    int popupSelected = -1;              // the pop-up's choice, -1 without a pop-up
    QString fieldText;                   // the text field's text
};

struct OpenPanel {
    QString message;
    QString confirmButton;
    QStringList nameFilters;             // e.g. "*.korvela", "*.txt"
    QString folder;                      // where it starts
};

// Everything the app shows or hands to the desktop goes through here, so tests can
// play the user's part. The lower layers never see it.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Brings the app to the front and shows the alert modally.
    virtual AlertAnswer alert(const Alert& alert) = 0;
    // One file chosen by the user, or none.
    virtual std::optional<QString> chooseFile(const OpenPanel& panel) = 0;
    // Hands a link or file to its default handler; false when nobody took it.
    virtual bool open(const QUrl& url) = 0;
    // Shows the file selected in the file manager.
    virtual void reveal(const QString& path) = 0;
    virtual void setClipboardText(const QString& text) = 0;
    virtual QString clipboardText() const = 0;
    // A copy the user asked for outside the app's windows (from the tray menu): puts
    // `text` on the clipboard where the desktop allows it and calls `copied`. Where it
    // does not (Wayland gives the clipboard only to a window with the user's recent
    // input), it shows a small window titled `title` whose one button copies; `copied`
    // comes after that click, once the clipboard holds the text, or never.
    virtual void copy(const QString& text, const QString& title, std::function<void()> copied) = 0;
    virtual void bringToFront() = 0;
    // A passing notice that needs no answer (the desktop's notification bubble).
    virtual void notify(const QString& title, const QString& text) = 0;
};

// What the user is told when the browser, the file manager or a file's program cannot
// be started for `url`: one Russian sentence, with the address or path to go to by hand.
Alert cannotOpen(const QUrl& url);
