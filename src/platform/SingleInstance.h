#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;

// One running app per user. A later start hands its links and files to the running one
// over a local socket that only this user can reach, then exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `name`: the socket's path; defaultName() in production.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString defaultName();

    // Sends `items` to a running instance; false when none answers. `activationToken`
    // is what the desktop gave this start to bring a window forward with
    // (activationToken()); the running app uses it for the window it shows.
    bool forward(const QStringList& items, int timeoutMs = 2000, const QString& activationToken = {}) const;
    // The token the desktop handed this process for bringing a window forward: Wayland's
    // XDG_ACTIVATION_TOKEN, X11's DESKTOP_STARTUP_ID; empty when there is none.
    static QString activationToken();
    // Makes `token` the one the app's next window activation uses (on Wayland, where Qt
    // reads it from the environment when it activates a window).
    static void useActivationToken(const QString& token);
    // Becomes the running instance; a socket left by a killed one is cleared first.
    bool listen();

    // Command-line arguments as links and absolute file paths, relative to `workingDir`;
    // the process serial number the Mac's launcher may add is no file.
    static QStringList normalise(const QStringList& arguments, const QString& workingDir);

signals:
    // Comes before `received` or `reopened` of the same start.
    void activationTokenReceived(const QString& token);
    void received(const QStringList& items);
    // Another start of the app, without links or files, reached this one.
    void reopened();

private:
    QString socketName;
    QLocalServer* server = nullptr;
};
