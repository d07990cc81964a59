#pragma once

#include "platform/Desktop.h"
#include "platform/PlatformProfile.h"

#include <QPointer>
#include <QWidget>

class QSystemTrayIcon;

// The real desktop: Qt dialogs, the default handlers, the file manager, the clipboard.
class QtDesktop : public Desktop {
public:
    // Files are revealed and notices shown the way `profile` says.
    explicit QtDesktop(const PlatformProfile& profile = PlatformProfile::running());

    AlertAnswer alert(const Alert& alert) override;
    std::optional<QString> chooseFile(const OpenPanel& panel) override;
    bool open(const QUrl& url) override;
    void reveal(const QString& path) override;
    void setClipboardText(const QString& text) override;
    QString clipboardText() const override;
    void copy(const QString& text, const QString& title, std::function<void()> copied) override;
    // The window a refused copy offers instead; null while none is open.
    QWidget* copyWindow() const { return copier; }
    void bringToFront() override;
    void notify(const QString& title, const QString& text) override;

    // The tray icon whose message carries notices where the profile says so; until it is
    // set (or once it is gone) such notices are not shown.
    void setTrayIcon(QSystemTrayIcon* icon);

    // An alert that comes on its own, well after the user's last input to the app (the
    // answer of a slow call), may find the user typing into another program: it appears
    // without taking the keyboard, and once the user does turn to it, it ignores keys for
    // this long, so a key meant for elsewhere never makes a choice.
    int lateKeyGuardMs = 500;

protected:
    // The desktop would not take a copy now: on Wayland without a window of the app in
    // front, the compositor refuses the clipboard to a program the user is not using,
    // and says so to nobody (reading it back in the app shows the app's own offer).
    virtual bool clipboardRefused() const;

private:
    const PlatformProfile profile;
    QPointer<QSystemTrayIcon> trayIcon;
    QPointer<QWidget> copier;
};

// Qt's own texts (standard buttons, the file chooser, system error descriptions) in
// Russian, from the distribution's translation catalogue. False when it is missing.
bool installRussianQtTexts();
