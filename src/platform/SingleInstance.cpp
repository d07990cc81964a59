#include "platform/SingleInstance.h"

#include <QDir>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QUrl>

#include <unistd.h>

namespace {
// First line of every message; anything else on the socket is ignored. A message with
// an activation token has it on the second line and says so in its header, so a running
// older version, which knows only the first form, ignores it rather than take the token
// for a link.
const QByteArray header = "korvela-open/1\n";
const QByteArray headerWithToken = "korvela-open/2\n";
constexpr qsizetype maxMessage = 1 << 20;
} // namespace

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent)
    , socketName(name)
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultName()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("korvela-server-%1.sock").arg(::getuid()));
}

QStringList SingleInstance::normalise(const QStringList& arguments, const QString& workingDir)
{
    QStringList items;
    for (const QString& argument : arguments) {
        // The Mac's launcher may add the process serial number ("-psn_0_12345") on a first
        // start: not a file.
        if (argument.isEmpty() || argument.startsWith(QLatin1String("-psn_")))
            continue;
        const QUrl url(argument);
        if (url.isValid() && url.scheme().size() > 1)
            items << argument;                              // a link: korvela://…, file://…
        else
            items << QDir(workingDir).absoluteFilePath(argument);
    }
    return items;
}

QString SingleInstance::activationToken()
{
    QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (token.isEmpty())
        token = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    // One line of printable text, as both protocols make them.
    if (token.size() > 4096 || token.contains(QLatin1Char('\n')))
        return {};
    return token;
}

void SingleInstance::useActivationToken(const QString& token)
{
    if (token.isEmpty())
        return;
    // Qt's Wayland windows take the token from here when they ask to be activated, and
    // drop it once used. X11 window managers go by the user's last input instead.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
}

bool SingleInstance::forward(const QStringList& items, int timeoutMs, const QString& activationToken) const
{
    QLocalSocket socket;
    socket.connectToServer(socketName);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    const QByteArray token = activationToken.simplified().toUtf8();
    socket.write((token.isEmpty() ? header : headerWithToken + token + '\n') + items.join(QLatin1Char('\n')).toUtf8()
                 + '\n');
    socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketName)) {
        // Nobody answered (the caller tried forward first): the socket is stale.
        QLocalServer::removeServer(socketName);
        if (!server->listen(socketName))
            return false;
    }
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(client, &QLocalSocket::readyRead, this, [client, buffer] {
                *buffer += client->readAll();
                if (buffer->size() > maxMessage)
                    client->abort();
            });
            connect(client, &QLocalSocket::disconnected, this, [this, client, buffer] {
                *buffer += client->readAll();
                client->deleteLater();
                const bool withToken = buffer->startsWith(headerWithToken);
                if ((!withToken && !buffer->startsWith(header)) || buffer->size() > maxMessage)
                    return;
                QStringList lines = QString::fromUtf8(buffer->mid(header.size())).split(QLatin1Char('\n'));
                if (withToken && !lines.isEmpty())
                    emit activationTokenReceived(lines.takeFirst());
                QStringList items;
                for (const QString& line : std::as_const(lines))
                    if (!line.isEmpty())
                        items << line;
                if (!items.isEmpty())
                    emit received(items);
                else
                    emit reopened();
            });
        }
    });
    return true;
}
