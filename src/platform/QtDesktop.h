#pragma once

#include "platform/Desktop.h"
#include "platform/PlatformProfile.h"

#include <QPointer>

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
    void bringToFront() override;
    void notify(const QString& title, const QString& text) override;

    // The tray icon whose message carries notices where the profile says so; until it is
    // set (or once it is gone) such notices are not shown.
    void setTrayIcon(QSystemTrayIcon* icon);

private:
    const PlatformProfile profile;
    QPointer<QSystemTrayIcon> trayIcon;
};

// Qt's own texts (standard buttons, the file chooser, system error descriptions) in
// Russian, from the distribution's translation catalogue. False when it is missing.
bool installRussianQtTexts();
