#pragma once

#include "app/AppDelegate.h"
#include "support/HttpDouble.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"

#include <QCryptographicHash>
#include <QDir>
#include <memory>

// A delegate whose update server is an HTTP double and whose Downloads folder lies in
// a temporary home.
struct UpdateFixture {
    TestHome home;
    HttpDouble server;
    ScriptedDesktop desktop;
    std::unique_ptr<AppDelegate> delegate;

    UpdateFixture()
    {
        delegate = std::make_unique<AppDelegate>(desktop);
        delegate->updateSetup.base = server.url();
        delegate->updateSetup.runningVersion = QStringLiteral("1.10");
    }

    QString downloads() const { return QDir(home.path()).filePath(QStringLiteral("Downloads")); }
    // Everything in the Downloads folder, hidden files too.
    QStringList downloaded() const
    {
        return QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    static QString sha256(const QByteArray& bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
};
