#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include "supervisor/Server.h"

#include <sys/stat.h>

namespace {
// QSettings fixes the user's folder once per process, so each home sets it anew.
void setSettingsFolder(const QString& folder)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

// Where the preferences would go for the current environment.
QString settingsFolderNow()
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.isEmpty() && QDir::isAbsolutePath(config))
        return config;
    return QDir(QDir::homePath()).filePath(QStringLiteral(".config"));
}
} // namespace

TestHome::TestHome(const QString& resources)
    : previous(Locations::current())
    , previousSettings(settingsFolderNow())
{
    setEnv("HOME", QFile::encodeName(dir.path()));
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DESKTOP_DIR"})
        setEnv(name, {}, true);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVELA_SERVER_PORT"), QString::number(freePort()));
    if (!resources.isEmpty())
        env.insert(QStringLiteral("KORVELA_RESOURCES"), resources);
    else
        env.insert(QStringLiteral("KORVELA_RESOURCES"), QString::fromUtf8(KORVELA_BUILD_RESOURCES));
    Locations::install(Locations::make(PlatformProfile::running(), dir.path(), env, dir.path()));
    setSettingsFolder(QDir(dir.path()).filePath(QStringLiteral(".config")));
}

TestHome::~TestHome()
{
    Locations::install(previous);
    setSettingsFolder(previousSettings);
    for (auto it = savedEnv.rbegin(); it != savedEnv.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

void TestHome::setEnv(const char* name, const QByteArray& value, bool unset)
{
    savedEnv.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    if (unset)
        qunsetenv(name);
    else
        qputenv(name, value);
}

void TestHome::update(const std::function<void(Locations&)>& change)
{
    Locations l = Locations::current();
    change(l);
    Locations::install(l);
}

QString TestHome::writeData(const QString& relative, const QByteArray& bytes) const
{
    const QString path = QDir(locations().dataFolder).filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString writeScript(const QString& path, const QByteArray& body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    return path;
}

bool waitUntilHealthy(Server& server, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        auto answer = std::make_shared<std::optional<bool>>();
        server.checkHealth([answer](bool ok) { *answer = ok; });
        while (!answer->has_value() && clock.elapsed() < timeoutMs + 3000)
            QTest::qWait(20);
        if (answer->value_or(false))
            return true;
        QTest::qWait(200);
    }
    return false;
}

int fileMode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

ScriptResources::ScriptResources()
{
    QDir(dir.path()).mkpath(QStringLiteral("backend"));
}

void ScriptResources::script(const QByteArray& body) const
{
    writeScript(interpreter(), body);
}
