#include "UpdateFixture.h"
#include "update/PackageDownload.h"
#include "update/Release.h"
#include "support/TestMain.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

namespace {
// Enough to arrive in several reads.
QByteArray packageBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 40000; ++i)
        bytes += QByteArray::number(i) + '\n';
    return bytes;
}

QList<QByteArray> pieces(const QByteArray& bytes, int count)
{
    QList<QByteArray> list;
    const qsizetype step = bytes.size() / count + 1;
    for (qsizetype at = 0; at < bytes.size(); at += step)
        list << bytes.mid(at, step);
    return list;
}

Release releaseFor(const QUrl& url, const QString& sha256)
{
    Release release;
    release.version = QStringLiteral("1.2");
    release.url = url.toString();
    release.size = 1;
    release.sha256 = sha256;
    return release;
}

const QString fileName = QStringLiteral("Korvela-Server-1.2.deb");
} // namespace

class UpdateDownloadTest : public QObject {
    Q_OBJECT
private slots:
    void roads_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("title"); // empty: no dialog
        QTest::addColumn<bool>("saved");
        QTest::newRow("right file") << "right" << "" << true;
        QTest::newRow("right file, streamed") << "streamed" << "" << true;
        QTest::newRow("right file behind a redirect") << "redirect" << "" << true;
        QTest::newRow("upper-case digest") << "upper" << "Файл скачался неправильно" << false;
        QTest::newRow("error page") << "404" << "Файл скачался неправильно" << false;
        QTest::newRow("connection cut") << "cut" << "Не удалось скачать" << false;
        QTest::newRow("nobody listening") << "refused" << "Не удалось скачать" << false;
        QTest::newRow("the opener refuses") << "refuse-open" << "Не удалось открыть установщик" << true;
    }
    void roads()
    {
        QFETCH(QString, road);
        QFETCH(QString, title);
        QFETCH(bool, saved);
        UpdateFixture f;
        const QByteArray package = packageBytes();
        QString digest = UpdateFixture::sha256(package);
        QUrl url = f.server.url(QStringLiteral("/p/korvela.deb"));
        HttpResponse answer{200, package, "application/octet-stream"};
        if (road == QLatin1String("streamed")) {
            answer.chunks = pieces(package, 5);
            answer.chunkDelayMs = 20;
        } else if (road == QLatin1String("redirect")) {
            f.server.route("GET", "/p/moved.deb", answer);
            answer = HttpResponse{302, "<html>moved</html>", "text/html", {{"Location", "/p/moved.deb"}}};
        } else if (road == QLatin1String("upper")) {
            digest = digest.toUpper();
        } else if (road == QLatin1String("404")) {
            answer = HttpResponse{404, "<html>Not found</html>", "text/html"};
        } else if (road == QLatin1String("cut")) {
            answer.chunks = pieces(package, 5).mid(0, 2);
            answer.cut = true;
        } else if (road == QLatin1String("refused")) {
            url = QUrl(QStringLiteral("http://127.0.0.1:%1/p.deb").arg(freePort()));
        } else if (road == QLatin1String("refuse-open")) {
            f.desktop.openSucceeds = false;
        }
        f.server.route("GET", "/p/korvela.deb", answer);

        f.delegate->download(releaseFor(url, digest));
        QCOMPARE(f.delegate->waiting().text(), QStringLiteral("Скачиваю обновление…"));
        QVERIFY(f.delegate->waiting().visible());
        QTRY_VERIFY_WITH_TIMEOUT(!f.delegate->waiting().visible(), 5000);

        const QString destination = QDir(f.downloads()).filePath(fileName);
        QCOMPARE(f.downloaded(), saved ? QStringList{fileName} : QStringList{});
        if (saved) {
            QFile file(destination);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), package);
            QCOMPARE(fileMode(destination), 0644);
            QCOMPARE(f.desktop.opened, QList<QUrl>{QUrl::fromLocalFile(destination)});
        }
        if (title.isEmpty()) {
            QVERIFY(f.desktop.alerts.isEmpty());
            QVERIFY(f.delegate->updateWatch);
            QCOMPARE(f.delegate->expectedUpdateVersion, std::optional<QString>(QStringLiteral("1.2")));
            return;
        }
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.alerts.first().title, title);
        QCOMPARE(f.desktop.alerts.first().buttons, QStringList{QStringLiteral("Понятно")});
        QVERIFY(!f.delegate->updateWatch);
        if (road == QLatin1String("refuse-open"))
            QCOMPARE(f.desktop.alerts.first().text,
                     QStringLiteral("Файл сохранён в «Загрузки»: Korvela-Server-1.2.deb. Откройте его вручную."));
        else if (road == QLatin1String("cut"))
            QCOMPARE(f.desktop.alerts.first().text, QStringLiteral("Связь оборвалась. Попробуйте ещё раз."));
        else if (title.startsWith(QStringLiteral("Файл")))
            QCOMPARE(f.desktop.alerts.first().text,
                     QStringLiteral("Отпечаток не сошёлся — значит, дошло не всё. Попробуйте ещё раз."));
    }

    void anEarlierDownload_data()
    {
        QTest::addColumn<bool>("genuine");
        QTest::newRow("replaced, though read-only") << true;
        QTest::newRow("kept when the digest fails") << false;
    }
    void anEarlierDownload()
    {
        QFETCH(bool, genuine);
        UpdateFixture f;
        const QByteArray package = packageBytes();
        f.server.route("GET", "/p.deb", HttpResponse{200, genuine ? package : "tampered", "application/octet-stream"});
        QDir().mkpath(f.downloads());
        QFile file(QDir(f.downloads()).filePath(fileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner));

        f.delegate->download(releaseFor(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256(package)));
        QTRY_VERIFY_WITH_TIMEOUT(!f.delegate->waiting().visible(), 5000);
        QCOMPARE(f.desktop.opened.size(), genuine ? 1 : 0);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), genuine ? package : QByteArray("earlier"));
        QCOMPARE(f.downloaded(), QStringList{fileName});
    }

    void anUnusableAddressDoesNothing_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("not an address") << "not an address";
        QTest::newRow("relative") << "/server/p.deb";
        QTest::newRow("a local file") << "file:///etc/hostname";
        QTest::newRow("empty") << "";
    }
    void anUnusableAddressDoesNothing()
    {
        QFETCH(QString, url);
        UpdateFixture f;
        Release release = releaseFor(QUrl(), QString(64, QLatin1Char('0')));
        release.url = url;
        f.delegate->download(release);
        QTest::qWait(200);
        QVERIFY(!f.delegate->waiting().window());
        QVERIFY(f.desktop.alerts.isEmpty());
        QVERIFY(f.desktop.opened.isEmpty());
        QVERIFY(f.server.requests.isEmpty());
        QVERIFY(!QFileInfo::exists(f.downloads()));
    }

    void noDownloadsFolderMeansNotSaved()
    {
        UpdateFixture f;
        f.server.route("GET", "/p.deb", HttpResponse{200, "x", "application/octet-stream"});
        // A file where the folder should be.
        QFile blocker(f.downloads());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        f.delegate->download(releaseFor(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256("x")));
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.alerts.size(), 1, 5000);
        QCOMPARE(f.desktop.alerts.first().title, QStringLiteral("Не удалось сохранить файл"));
        QCOMPARE(f.desktop.alerts.first().text, QStringLiteral("Проверьте место на диске."));
        QVERIFY(!f.delegate->waiting().visible());
    }

    void aStalledDownloadFails()
    {
        UpdateFixture f;
        HttpResponse stalled{200, {}, "application/octet-stream"};
        stalled.hang = true;
        f.server.route("GET", "/p.deb", stalled);
        QDir().mkpath(f.downloads());
        Update::PackageDownload download(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256("x"),
                                         QDir(f.downloads()).filePath(fileName), nullptr, std::chrono::milliseconds(300));
        QSignalSpy finished(&download, &Update::PackageDownload::finished);
        download.start();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().first().value<Update::PackageDownload::Outcome>(),
                 Update::PackageDownload::Outcome::DownloadFailed);
        QCOMPARE(f.downloaded(), QStringList{});
    }

    void theDelegateGoneMidwayLeavesNothing()
    {
        UpdateFixture f;
        const QByteArray package = packageBytes();
        HttpResponse slow{200, {}, "application/octet-stream"};
        slow.chunks = pieces(package, 20);
        slow.chunkDelayMs = 50;
        f.server.route("GET", "/p.deb", slow);
        f.delegate->download(releaseFor(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256(package)));
        QTest::qWait(300); // a few pieces have arrived
        QVERIFY(f.delegate->waiting().visible());
        f.delegate.reset();
        QTest::qWait(1500);
        QCOMPARE(f.downloaded(), QStringList{});
        QVERIFY(f.desktop.alerts.isEmpty());
        QVERIFY(f.desktop.opened.isEmpty());
    }
};

KORVELA_TEST(UpdateDownloadTest)
#include "tst_download.moc"
