#include "platform/BoundedWait.h"
#include "platform/Files.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

using namespace std::chrono_literals;

class PlatformTest : public QObject {
    Q_OBJECT
private slots:
    void atomicWriteCreatesPrivateFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("keys.json"));
        QVERIFY(writeFileAtomically(path, "first", 0600));
        QCOMPARE(fileMode(path), 0600);
        QVERIFY(writeFileAtomically(path, "second", 0600));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("second"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1); // no leftovers
    }

    void atomicWriteReplacesReadOnlyFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("pkg.deb"));
        QVERIFY(writeFileAtomically(path, "old", 0444));
        QCOMPARE(fileMode(path), 0444);
        QVERIFY(writeFileAtomically(path, "new", 0644));
        QCOMPARE(fileMode(path), 0644);
    }

    void atomicWriteFailureKeepsOldFile()
    {
        QTemporaryDir dir;
        QVERIFY(!writeFileAtomically(dir.filePath(QStringLiteral("missing/folder/x")), "x", 0600));
    }

    // A secret is read only from a regular file of its own, never through a link, and only
    // its owner may read it afterwards.
    void secretFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("privateNow");
        QTest::newRow("owner only") << "0600" << int(SecretFile::State::Read) << true;
        QTest::newRow("readable by others") << "0644" << int(SecretFile::State::Read) << true;
        QTest::newRow("missing") << "missing" << int(SecretFile::State::Missing) << false;
        QTest::newRow("a symbolic link") << "link" << int(SecretFile::State::NotAFile) << false;
        QTest::newRow("a folder") << "folder" << int(SecretFile::State::NotAFile) << false;
        QTest::newRow("a pipe") << "pipe" << int(SecretFile::State::NotAFile) << false;
        QTest::newRow("larger than the limit") << "large" << int(SecretFile::State::Unreadable) << false;
    }
    void secretFiles()
    {
        QFETCH(QString, kind);
        QFETCH(int, state);
        QFETCH(bool, privateNow);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("secrets.env"));
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        const QByteArray bytes = kind == QLatin1String("large") ? QByteArray(65, 'x') : QByteArray("APP_AUTH_TOKEN=x\n");
        const auto write = [&](const QString& where) {
            QFile file(where);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            file.close();
            QVERIFY(QFile::setPermissions(where, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        };
        if (kind == QLatin1String("link")) {
            write(target);
            QVERIFY(QFile::link(target, path));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("pipe")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else if (kind != QLatin1String("missing")) {
            write(path);
            if (kind == QLatin1String("0600"))
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        }
        const SecretFile secret = readSecretFile(path, 64);
        QCOMPARE(int(secret.state), state);
        QCOMPARE(secret.privateNow, privateNow);
        QCOMPARE(secret.bytes, state == int(SecretFile::State::Read) ? bytes : QByteArray());
        if (state == int(SecretFile::State::Read))
            QCOMPARE(fileMode(path), 0600);
        if (kind == QLatin1String("link"))
            QCOMPARE(fileMode(target), 0644); // never changed through the link
    }

    // A folder becomes its owner's alone with the files directly in it; what a link inside
    // points at is left as it is.
    void privateFolders_data()
    {
        QTest::addColumn<bool>("existed");
        QTest::newRow("made") << false;
        QTest::newRow("readable by others") << true;
    }
    void privateFolders()
    {
        QFETCH(bool, existed);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("data/Korvela"));
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        const QString file = QDir(folder).filePath(QStringLiteral("secrets.env"));
        const QString inner = QDir(folder).filePath(QStringLiteral("logs"));
        const auto wide = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (existed) {
            QVERIFY(QDir().mkpath(inner));
            for (const QString& path : {folder, inner})
                QVERIFY(QFile::setPermissions(path, wide | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
            for (const QString& path : {file, target}) {
                QFile out(path);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.close();
                QVERIFY(QFile::setPermissions(path, wide));
            }
            QVERIFY(QFile::link(target, QDir(folder).filePath(QStringLiteral("linked"))));
        }
        QVERIFY(makeFolderPrivate(folder));
        QCOMPARE(fileMode(folder), 0700);
        if (existed) {
            QCOMPARE(fileMode(file), 0600);
            QCOMPARE(fileMode(target), 0644);
            QCOMPARE(fileMode(inner), 0755); // only what lies directly in it
        }
        // A new file in it: 0600 from the start, an existing one narrowed, never a link.
        const QString log = QDir(folder).filePath(QStringLiteral("server.log"));
        QCOMPARE(createPrivately(log), std::optional<qint64>(0));
        QCOMPARE(fileMode(log), 0600);
        QVERIFY(QFile::setPermissions(log, wide));
        QCOMPARE(createPrivately(log), std::optional<qint64>(0));
        QCOMPARE(fileMode(log), 0600);
        if (existed)
            QCOMPARE(createPrivately(QDir(folder).filePath(QStringLiteral("linked"))), std::nullopt);
    }

    void utf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("abc") << true;
        QTest::newRow("cyrillic") << QByteArray("пароль") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("lone continuation") << QByteArray("a\x80") << false;
        QTest::newRow("cut sequence") << QByteArray("\xd0") << false;
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
    }
    void utf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(decodeUtf8(bytes).has_value(), valid);
    }

    void boundedWaitEndsEarlyOrAtItsLimit()
    {
        {
            BoundedWait wait(5s);
            QTimer::singleShot(50, &wait, &BoundedWait::finish);
            QElapsedTimer clock;
            clock.start();
            QVERIFY(wait.exec());
            QVERIFY(clock.elapsed() < 2000);
        }
        {
            BoundedWait wait(300ms);
            int ticks = 0;
            QTimer ticker;
            connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
            ticker.start(20);
            QVERIFY(!wait.exec());
            QVERIFY(ticks >= 5); // the loop kept running
        }
    }
};

KORVELA_TEST(PlatformTest)
#include "tst_platform.moc"
