#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The openssl command-line tool as a release manager and a server's keeper use it. A
// step that fails ends the test program with the tool's own words.

// Runs `program` (the tool, or a script that uses it) and gives its standard output.
QByteArray runTool(const QString& program, const QStringList& arguments);

// A release key pair made with `openssl genpkey`, kept in a temporary folder; it signs
// through scripts/sign-release, as a release is signed.
class ReleaseKey {
public:
    ReleaseKey();

    // As KORVELA_UPDATE_KEYS takes it (scripts/sign-release --public-key).
    const QString& publicKey() const { return pub; }
    // The text scripts/sign-release writes as "latest.json.sig" for these bytes.
    QByteArray sign(const QByteArray& manifest) const;

private:
    QTemporaryDir dir;
    QString key;
    QString pub;
};

// A server's side of TLS with a self-signed certificate for 127.0.0.1, made once per
// process; from the first call on, this process's HTTP clients trust it.
QSslConfiguration loopbackTls();
