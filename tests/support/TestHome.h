#pragma once

#include "platform/Locations.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// A throwaway home folder for one test: HOME points at it, the XDG variables are
// cleared, Locations are installed for it with a free server port and the given
// resources folder, and the per-user preferences (QSettings) are kept in its ".config".
// Everything is put back when it goes.
class TestHome {
public:
    explicit TestHome(const QString& resources = QString());
    ~TestHome();

    QString path() const { return dir.path(); }
    const Locations& locations() const { return Locations::current(); }
    // Changes the installed locations (e.g. another port or Ollama address).
    void update(const std::function<void(Locations&)>& change);

    // Writes `bytes` to `relative` under the data folder, creating folders.
    QString writeData(const QString& relative, const QByteArray& bytes) const;

private:
    void setEnv(const char* name, const QByteArray& value, bool unset = false);

    QTemporaryDir dir;
    Locations previous;
    QString previousSettings;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> savedEnv;
};

// A resources folder whose backend "interpreter" is a shell script.
struct ScriptResources {
    QTemporaryDir dir;
    ScriptResources();
    QString path() const { return dir.path(); }
    QString interpreter() const { return dir.filePath(QStringLiteral("python/bin/python3")); }
    void script(const QByteArray& body) const;
};

// A loopback TCP port that nothing listens on right now.
int freePort();

class Server;
// Probes /health until it answers 200 or `timeoutMs` passes.
bool waitUntilHealthy(Server& server, int timeoutMs);

// A file's bytes; empty when it cannot be read.
QByteArray fileBytes(const QString& path);

// The permission bits of a file (e.g. 0600), -1 when it cannot be read.
int fileMode(const QString& path);

// Writes an executable shell script (a "#!/bin/sh" line is added) and returns its path.
QString writeScript(const QString& path, const QByteArray& body);
