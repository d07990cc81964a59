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

    // Sends `items` to a running instance; false when none answers.
    bool forward(const QStringList& items, int timeoutMs = 2000) const;
    // Becomes the running instance; a socket left by a killed one is cleared first.
    bool listen();

    // Command-line arguments as links and absolute file paths, relative to `workingDir`;
    // the process serial number the Mac's launcher may add is no file.
    static QStringList normalise(const QStringList& arguments, const QString& workingDir);

signals:
    void received(const QStringList& items);
    // Another start of the app, without links or files, reached this one.
    void reopened();

private:
    QString socketName;
    QLocalServer* server = nullptr;
};
