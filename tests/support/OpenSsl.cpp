#include "OpenSsl.h"

#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdlib>

namespace {
const QString signRelease = QStringLiteral(KORVELA_TEST_SUPPORT_DIR "/../../scripts/sign-release");
} // namespace

QByteArray runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.setStandardInputFile(QProcess::nullDevice());
    tool.start(program, arguments);
    if (!tool.waitForStarted(-1) || !tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0) {
        qFatal("OpenSsl: %s %s failed: %s", qPrintable(program), qPrintable(arguments.join(QLatin1Char(' '))),
               tool.readAllStandardError().constData());
        std::abort();
    }
    return tool.readAllStandardOutput();
}

ReleaseKey::ReleaseKey()
    : key(dir.filePath(QStringLiteral("release.pem")))
{
    runTool(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                                        QStringLiteral("-out"), key});
    pub = QString::fromLatin1(runTool(signRelease, {QStringLiteral("--public-key"), key}).trimmed());
}

QByteArray ReleaseKey::sign(const QByteArray& manifest) const
{
    const QString path = dir.filePath(QStringLiteral("latest.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(manifest) != manifest.size())
        qFatal("OpenSsl: cannot write %s", qPrintable(path));
    file.close();
    runTool(signRelease, {key, path});
    return fileBytes(path + QStringLiteral(".sig"));
}

QSslConfiguration loopbackTls()
{
    static const QSslConfiguration server = [] {
        QTemporaryDir dir;
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        const QString certificate = dir.filePath(QStringLiteral("certificate.pem"));
        runTool(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
                 QStringLiteral("-out"), certificate});
        const QSslCertificate cert(fileBytes(certificate), QSsl::Pem);
        // Clients trust it as they trust a real server's authority.
        QSslConfiguration client = QSslConfiguration::defaultConfiguration();
        client.addCaCertificate(cert);
        QSslConfiguration::setDefaultConfiguration(client);

        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(cert);
        config.setPrivateKey(QSslKey(fileBytes(key), QSsl::Ec, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        return config;
    }();
    return server;
}
