#include "support/TestMain.h"
#include "tailnet/Tailnet.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

class QueueTest : public QObject {
    Q_OBJECT
private slots:
    void runsInOrderAndDeliversOnTheMainThread()
    {
        QObject receiver;
        QStringList workedOn;   // touched only by the worker, read after the last delivery
        QStringList delivered;  // touched only on the main thread
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        auto work = [&](const QString& tag, int sleepMs) {
            if (running.fetch_add(1) != 0)
                overlapped = true;
            QThread::msleep(sleepMs);
            workedOn.append(tag + QLatin1Char('@') + QThread::currentThread()->objectName());
            running.fetch_sub(1);
        };
        auto onMain = [&](const QString& tag) {
            QVERIFY(QThread::currentThread() == QCoreApplication::instance()->thread());
            delivered.append(tag);
        };

        // A slow first task must not let the quick ones overtake it.
        for (int i = 0; i < 6; ++i) {
            const QString tag = QString::number(i);
            if (i % 2 == 0) {
                Tailnet::async<QString>(
                    &receiver, [=] { work(tag, i == 0 ? 300 : 5); return tag; },
                    [=](QString result) { onMain(result); });
            } else {
                Tailnet::async(&receiver, [=] { work(tag, 5); }, [=] { onMain(tag); });
            }
        }
        QVERIFY(delivered.isEmpty());  // nothing is delivered before the main loop runs
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 6, 5000);
        QCOMPARE(delivered, (QStringList{"0", "1", "2", "3", "4", "5"}));
        QCOMPARE(workedOn.first(), QStringLiteral("0@ru.korvela.tailnet"));
        QCOMPARE(workedOn.size(), 6);
        QVERIFY(!overlapped);
    }

    void dropsTheResultWhenTheReceiverIsGone()
    {
        auto receiver = std::make_unique<QObject>();
        QObject survivor;
        QSemaphore started, release;
        std::atomic<bool> workRan{false};
        bool droppedCalled = false;
        bool survivorCalled = false;

        Tailnet::async<int>(
            receiver.get(),
            [&] {
                started.release();
                release.acquire();
                workRan = true;
                return 1;
            },
            [&](int) { droppedCalled = true; });
        Tailnet::async<int>(&survivor, [] { return 2; }, [&](int value) { survivorCalled = value == 2; });

        QVERIFY(started.tryAcquire(1, 5000));
        receiver.reset();
        release.release();
        QTRY_VERIFY_WITH_TIMEOUT(survivorCalled, 5000);
        QVERIFY(workRan);
        QVERIFY(!droppedCalled);
    }

    void aNullReceiverStillRunsTheWork()
    {
        std::atomic<bool> ran{false};
        bool called = false;
        Tailnet::async(nullptr, [&] { ran = true; }, [&] { called = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ran.load(), 5000);
        QTest::qWait(50);
        QVERIFY(!called);
    }
};

KORVELA_TEST(QueueTest)
#include "tst_queue.moc"
