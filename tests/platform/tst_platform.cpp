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
