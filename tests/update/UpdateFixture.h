#pragma once

#include "platform/Waiting.h"
#include "support/HttpDouble.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "update/UpdateFlow.h"

#include <QCryptographicHash>
#include <QDir>
#include <memory>

// An update flow whose update server is an HTTP double and whose Downloads folder lies
// in a temporary home. `setup` may be changed until flow() is first called, which builds
// the flow with it.
struct UpdateFixture {
    TestHome home;
    HttpDouble server;
    ScriptedDesktop desktop;
    Waiting waiting;
    Update::Setup setup = Update::Setup::production();
    std::unique_ptr<UpdateFlow> updates;

    UpdateFixture()
    {
        setup.base = server.url();
        setup.runningVersion = QStringLiteral("1.10");
        // A test names the release keys it trusts; without, the manifest is taken unsigned.
        setup.keys.clear();
    }

    UpdateFlow& flow()
    {
        if (!updates)
            updates = std::make_unique<UpdateFlow>(desktop, waiting, setup);
        return *updates;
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
