/*
 * Exercises saving an update package. UpdateFlow::download fetches the release's URL from the HTTP
 * double and checks the bytes against the manifest's SHA-256 and a cap derived from the declared
 * size. It writes them into the temporary home's Downloads folder and hands the file to the
 * scripted desktop to open. Rows cover good and bad transfers, an earlier file in the way,
 * unusable URLs, folders that refuse the file, stalls, oversized bodies, destroying or cancelling
 * mid-way, and removing .part files an interrupted run left. Some tests drive
 * Update::PackageDownload directly to reach its outcomes and its duration argument.
 */
#include "UpdateFixture.h"
#include "update/PackageDownload.h"
#include "update/Release.h"
#include "support/FullDisk.h"
#include "support/TestMain.h"

#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <unistd.h>

namespace {
// Enough to arrive in several reads.
QByteArray packageBytes()
{
    // The numbers 0 to 39999, each followed by a newline: 10×2 + 90×3 + 900×4 + 9000×5 + 30000×6 =
    // 228890 bytes.
    QByteArray bytes;
    for (int i = 0; i < 40000; ++i)
        bytes += QByteArray::number(i) + '\n';
    return bytes;
}

QList<QByteArray> pieces(const QByteArray& bytes, int count)
{
    QList<QByteArray> list;
    // The +1 keeps the list at no more than `count` pieces and the step above zero for short
    // inputs. 228890 bytes in 5 gives a step of 45779: four full pieces and a last one of 45774.
    // Without it, 10 bytes in 3 would step by 3 and give four pieces.
    const qsizetype step = bytes.size() / count + 1;
    for (qsizetype at = 0; at < bytes.size(); at += step)
        list << bytes.mid(at, step);
    return list;
}

Release releaseFor(const QUrl& url, const QString& sha256, qint64 size)
{
    Release release;
    // Every release is version 1.2, so each download saves under fileName unless a test changes
    // the version.
    release.version = QStringLiteral("1.2");
    release.url = url.toString();
    release.size = size;
    release.sha256 = sha256;
    return release;
}

const QString fileName = QStringLiteral("Korvela-Server-1.2.deb");

// Makes a folder writable again when it goes, so the test's home can be removed.
struct Writable {
    QString folder;
    // Restores owner read, write and search when the guard is destroyed, which also happens when a
    // QVERIFY or QSKIP leaves the test early.
    ~Writable() { QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner); }
};
} // namespace

class UpdateDownloadTest : public QObject {
    Q_OBJECT
private slots:
    void roads_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("title"); // empty: no dialog
        QTest::addColumn<bool>("saved");
        // The road value selects one setup branch in roads(). saved tells whether the package must
        // end up in Downloads.
        QTest::newRow("right file") << "right" << "" << true;
        QTest::newRow("right file, streamed") << "streamed" << "" << true;
        QTest::newRow("right file behind a redirect") << "redirect" << "" << true;
        // The digest is compared case-sensitively, so an upper-case copy of the right hex digest
        // counts as a mismatch.
        QTest::newRow("upper-case digest") << "upper" << "Файл скачался неправильно" << false;
        // An error status is not reported as a failed download: its body is hashed and fails the
        // digest check.
        QTest::newRow("error page") << "404" << "Файл скачался неправильно" << false;
        // The manifest's size bounds the download; only the digest says whether it is the package.
        QTest::newRow("shorter than declared, digest right") << "short" << "" << true;
        QTest::newRow("longer than declared, digest right") << "long" << "" << true;
        QTest::newRow("endless, streamed") << "huge" << "Файл скачался неправильно" << false;
        // A body one byte past sizeCap(declared), sent whole instead of in chunks, is refused like
        // the endless stream.
        QTest::newRow("announced far larger than declared") << "announced" << "Файл скачался неправильно" << false;
        QTest::newRow("connection cut") << "cut" << "Не удалось скачать" << false;
        QTest::newRow("nobody listening") << "refused" << "Не удалось скачать" << false;
        // The package is saved and verified, but opening it fails, so an alert follows while the
        // file stays.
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
        qint64 declared = package.size();
        QUrl url = f.server.url(QStringLiteral("/p/korvela.deb"));
        HttpResponse answer{200, package, "application/octet-stream"};
        if (road == QLatin1String("short")) {
            // 1000 bytes more are declared than sent here, and 1000 fewer in the next branch. Both
            // are saved, because the digest matches and the cap is not reached.
            declared += 1000;
        } else if (road == QLatin1String("long")) {
            declared -= 1000;
        } else if (road == QLatin1String("huge")) {
            // Megabytes of it, never announced: cut off at the cap, before the stream ends.
            answer.chunks = QList<QByteArray>(72, QByteArray(256 * 1024, 'x'));
            answer.chunks.prepend(package);
        } else if (road == QLatin1String("announced")) {
            // package.size() + (sizeCap(declared) − package.size() + 1) = sizeCap(declared) + 1
            // bytes in all, one past the cap for the true size.
            answer.body = package + QByteArray(Update::PackageDownload::sizeCap(declared) - package.size() + 1, 'x');
        } else if (road == QLatin1String("streamed")) {
            answer.chunks = pieces(package, 5);
            answer.chunkDelayMs = 20;
        } else if (road == QLatin1String("redirect")) {
            // The real answer moves to /p/moved.deb, and the original path answers 302 with a
            // relative Location. The download must follow it to be saved.
            f.server.route("GET", "/p/moved.deb", answer);
            answer = HttpResponse{302, "<html>moved</html>", "text/html", {{"Location", "/p/moved.deb"}}};
        } else if (road == QLatin1String("upper")) {
            digest = digest.toUpper();
        } else if (road == QLatin1String("404")) {
            answer = HttpResponse{404, "<html>Not found</html>", "text/html"};
        } else if (road == QLatin1String("cut")) {
            // Only the first two of five pieces are sent before the connection is cut.
            answer.chunks = pieces(package, 5).mid(0, 2);
            answer.cut = true;
        } else if (road == QLatin1String("refused")) {
            url = QUrl(QStringLiteral("http://127.0.0.1:%1/p.deb").arg(freePort()));
        } else if (road == QLatin1String("refuse-open")) {
            f.desktop.openSucceeds = false;
        }
        // Registered after the branches because several of them replace `answer`. The redirect
        // road registered its target first.
        f.server.route("GET", "/p/korvela.deb", answer);

        f.flow().download(releaseFor(url, digest, declared));
        QCOMPARE(f.waiting.text(), QStringLiteral("Скачиваю обновление…"));
        QVERIFY(f.waiting.visible());
        // The waiting window is up as soon as download() returns and offers a cancel button.
        QVERIFY(f.waiting.cancellable());
        // 20 s leaves room for the huge road, which sends megabytes before it is cut off.
        QTRY_VERIFY_WITH_TIMEOUT(!f.waiting.visible(), 20000);
        if (road == QLatin1String("huge")) // a body cut off is not asked for again
            QVERIFY(f.server.requests.size() == 1);

        const QString destination = QDir(f.downloads()).filePath(fileName);
        // When saved, exactly one file under the final name; otherwise none. No temporary file
        // survives either outcome.
        QCOMPARE(f.downloaded(), saved ? QStringList{fileName} : QStringList{});
        if (saved) {
            QFile file(destination);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), package);
            // The saved package must be readable by everyone and writable only by its owner.
            QCOMPARE(fileMode(destination), 0644);
            QCOMPARE(f.desktop.opened, QList<QUrl>{QUrl::fromLocalFile(destination)});
        }
        if (title.isEmpty()) {
            QVERIFY(f.desktop.alerts.isEmpty());
            // On success the flow keeps a watch and expects 1.2, the version just handed to the
            // installer.
            QVERIFY(f.flow().currentWatch());
            QCOMPARE(f.flow().expectedVersion(), std::optional<QString>(QStringLiteral("1.2")));
            return;
        }
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.alerts.first().title, title);
        QCOMPARE(f.desktop.alerts.first().buttons, QStringList{QStringLiteral("Понятно")});
        // Every failing road leaves no watch, including the opener's refusal.
        QVERIFY(!f.flow().currentWatch());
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
        // An earlier file under the final name, made read-only for its owner, which a genuine
        // download must still replace.
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner));

        f.flow().download(
            releaseFor(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256(package), package.size()));
        QTRY_VERIFY_WITH_TIMEOUT(!f.waiting.visible(), 5000);
        QCOMPARE(f.desktop.opened.size(), genuine ? 1 : 0);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A failed digest keeps the earlier bytes. Only a verified package replaces them.
        QCOMPARE(file.readAll(), genuine ? package : QByteArray("earlier"));
        // Either way a single file remains, so neither outcome leaves a temporary one behind.
        QCOMPARE(f.downloaded(), QStringList{fileName});
    }

    void anUnusableAddressDoesNothing_data()
    {
        QTest::addColumn<QString>("url");
        // Each URL is one the flow refuses to fetch: no scheme, relative, a local file, or empty.
        QTest::newRow("not an address") << "not an address";
        QTest::newRow("relative") << "/server/p.deb";
        QTest::newRow("a local file") << "file:///etc/hostname";
        QTest::newRow("empty") << "";
    }
    void anUnusableAddressDoesNothing()
    {
        QFETCH(QString, url);
        UpdateFixture f;
        Release release = releaseFor(QUrl(), QString(64, QLatin1Char('0')), 1);
        // The string is set after releaseFor, which takes a QUrl, so the raw text reaches the flow
        // as written.
        release.url = url;
        f.flow().download(release);
        QTest::qWait(200);
        // Not even the waiting window is created, and the Downloads folder is never made.
        QVERIFY(!f.waiting.window());
        QVERIFY(f.desktop.alerts.isEmpty());
        QVERIFY(f.desktop.opened.isEmpty());
        QVERIFY(f.server.requests.isEmpty());
        QVERIFY(!QFileInfo::exists(f.downloads()));
    }

    // Whatever keeps the package from being saved is named; only a full disk is about space.
    void aPackageThatCannotBeSaved_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("text");
        const QString failed = QStringLiteral("Файл обновления не удалось записать в «Загрузки»: ");
        QTest::newRow("a file where the folder should be") << "file" << failed + "папки нет.";
        QTest::newRow("full disk") << "full" << "Проверьте место на диске.";
        QTest::newRow("read-only disk") << "read-only" << failed + "диск доступен только для чтения.";
        QTest::newRow("folder not writable") << "no-write" << failed + "нет права записи в папку.";
        QTest::newRow("name too long") << "long-name" << failed + "имя файла слишком длинное.";
        QTest::newRow("a folder in the package's place") << "folder" << failed + "на месте файла папка.";
    }
    void aPackageThatCannotBeSaved()
    {
        QFETCH(QString, cause);
        QFETCH(QString, text);
        UpdateFixture f;
        const QByteArray package = packageBytes();
        f.server.route("GET", "/p.deb", HttpResponse{200, package, "application/octet-stream"});
        Release release = releaseFor(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256(package), package.size());
        std::optional<FullDisk> disk;
        std::optional<Writable> restore;
        if (cause == QLatin1String("file")) {
            // A regular file at the Downloads path, closed when blocker leaves scope, so no folder
            // can be made there.
            QFile blocker(f.downloads());
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        } else if (cause == QLatin1String("full") || cause == QLatin1String("read-only")) {
            // Mounts a full or read-only file system at Downloads. Where mounting is not allowed
            // the row is skipped.
            disk.emplace(f.downloads(), cause == QLatin1String("full") ? FullDisk::Full : FullDisk::ReadOnly);
            if (!disk->mounted())
                QSKIP("no right to mount a file system here");
        } else if (cause == QLatin1String("no-write")) {
            // Root passes permission checks, so this row could not fail to write.
            if (::geteuid() == 0)
                QSKIP("root writes into every folder");
            QVERIFY(QDir().mkpath(f.downloads()));
            // Read and search but no write for the owner. restore makes the folder writable again
            // so the home can be removed.
            QVERIFY(QFile::setPermissions(f.downloads(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            restore.emplace(f.downloads());
        } else if (cause == QLatin1String("long-name")) {
            // The package's own name fits; the temporary one beside it does not.
            release.version = QString(230, QLatin1Char('9'));
        } else if (cause == QLatin1String("folder")) {
            // A folder under the package's own name, so the file cannot take its place.
            QVERIFY(QDir().mkpath(QDir(f.downloads()).filePath(fileName)));
        }

        f.flow().download(release);
        // Every cause is reported under the same title; only the text names the cause.
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.alerts.size(), 1, 5000);
        QCOMPARE(f.desktop.alerts.first().title, QStringLiteral("Не удалось сохранить файл"));
        QCOMPARE(f.desktop.alerts.first().text, text);
        QCOMPARE(f.desktop.alerts.first().buttons, QStringList{QStringLiteral("Понятно")});
        QVERIFY(!f.waiting.visible());
        QVERIFY(f.desktop.opened.isEmpty());
        QVERIFY(!f.flow().currentWatch());
        // No temporary file left behind (the full disk's own filler stays).
        QStringList left = QFileInfo(f.downloads()).isDir() ? f.downloaded() : QStringList{};
        left.removeAll(QStringLiteral(".filler"));
        QCOMPARE(left, QStringList{});
    }

    void aStalledDownloadFails()
    {
        UpdateFixture f;
        HttpResponse stalled{200, {}, "application/octet-stream"};
        stalled.hang = true;
        f.server.route("GET", "/p.deb", stalled);
        QDir().mkpath(f.downloads());
        // Built directly so the last argument can be a short 300 ms; the cap test passes ten
        // minutes there. A response that never sends a body must end as DownloadFailed within the
        // 5 s wait.
        Update::PackageDownload download(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256("x"), 1,
                                         QDir(f.downloads()).filePath(fileName), nullptr, std::chrono::milliseconds(300));
        QSignalSpy finished(&download, &Update::PackageDownload::finished);
        download.start();
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().first().value<Update::PackageDownload::Outcome>(),
                 Update::PackageDownload::Outcome::DownloadFailed);
        // The failure leaves no partial file in Downloads.
        QCOMPARE(f.downloaded(), QStringList{});
    }

    // A body far larger than declared is cut off at the cap: the download ends as too
    // large before the body does (it would otherwise end in a digest mismatch).
    void aBodyPastTheCapIsCutOff()
    {
        UpdateFixture f;
        HttpResponse endless{200, {}, "application/octet-stream"};
        endless.chunks = QList<QByteArray>(72, QByteArray(256 * 1024, 'x'));
        f.server.route("GET", "/p.deb", endless);
        QDir().mkpath(f.downloads());
        // 1 KiB declared against 18 MiB sent, so the cap is reached long before the stream ends.
        // The ten-minute duration cannot be what stops it.
        const qint64 declared = 1024;
        Update::PackageDownload download(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256("x"), declared,
                                         QDir(f.downloads()).filePath(fileName), nullptr, std::chrono::minutes(10));
        QSignalSpy finished(&download, &Update::PackageDownload::finished);
        QSignalSpy progressed(&download, &Update::PackageDownload::progressed);
        download.start();
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().value<Update::PackageDownload::Outcome>(),
                 Update::PackageDownload::Outcome::TooLarge);
        // Progress never reports more bytes than sizeCap(declared).
        QVERIFY(progressed.last().first().toLongLong() <= Update::PackageDownload::sizeCap(declared));
        QCOMPARE(f.downloaded(), QStringList{});
    }

    void theFlowGoneMidwayLeavesNothing()
    {
        UpdateFixture f;
        const QByteArray package = packageBytes();
        HttpResponse slow{200, {}, "application/octet-stream"};
        // 20 pieces 50 ms apart, about a second in all, so the flow can be destroyed with most of
        // the package still to come.
        slow.chunks = pieces(package, 20);
        slow.chunkDelayMs = 50;
        f.server.route("GET", "/p.deb", slow);
        f.flow().download(
            releaseFor(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256(package), package.size()));
        QTRY_VERIFY(f.waiting.text().contains(QLatin1Char('%'))); // a few pieces have arrived
        // Quitting stops the backend, which takes a while: the download must not finish
        // meanwhile and hand a package to the installer.
        f.updates.reset();
        // Nothing may appear at once or 300 ms later, and nothing is alerted or opened.
        QCOMPARE(f.downloaded(), QStringList{});
        QTest::qWait(300);
        QCOMPARE(f.downloaded(), QStringList{});
        QVERIFY(f.desktop.alerts.isEmpty());
        QVERIFY(f.desktop.opened.isEmpty());
    }

    // The window counts up as the package arrives; "Прервать" stops it without a word
    // and leaves no file behind; "Проверить обновление…" meanwhile only brings it forward.
    void progressAndCancel()
    {
        UpdateFixture f;
        // Two and a half megabytes, an eighth of a megabyte at a time.
        const QByteArray package(5 * 512 * 1024, 'k');
        HttpResponse slow{200, {}, "application/octet-stream"};
        // 5 × 512 KiB = 2621440 bytes in 128 KiB chunks makes 20 chunks 150 ms apart. That is
        // about three seconds, long enough to see the count and cancel.
        for (qsizetype at = 0; at < package.size(); at += 128 * 1024)
            slow.chunks << package.mid(at, 128 * 1024);
        slow.chunkDelayMs = 150;
        f.server.route("GET", "/p.deb", slow);
        f.flow().download(
            releaseFor(f.server.url(QStringLiteral("/p.deb")), UpdateFixture::sha256(package), package.size()));
        // Expects a percentage from 1 to 99 and a single whole megabyte out of 2, joined by
        // non-breaking spaces. The total reads 2 because 2.5 MiB is floored, as megabytes() does.
        const QRegularExpression counting(QStringLiteral("^Скачиваю обновление… ([1-9]\\d?)% \\((\\d)\u00A0из\u00A02\u00A0МБ\\)$"));
        QTRY_VERIFY_WITH_TIMEOUT(counting.match(f.waiting.text()).hasMatch(), 10000);
        const QRegularExpressionMatch shown = counting.match(f.waiting.text());
        // Percent and whole megabytes tell the same story (1 MB is 40% of 2.5).
        const int percent = shown.captured(1).toInt();
        const int megabytes = shown.captured(2).toInt();
        // The second form allows a percentage one point short of a boundary: 39% beside 1 MB
        // passes, since (39 + 1) / 40 = 1.
        QVERIFY(megabytes == percent / 40 || megabytes == (percent + 1) / 40);

        const int other = 0;
        // show and hide take an owner pointer. Another owner's message now fronts the window.
        f.waiting.show(&other, QStringLiteral("Другое дело…")); // other work covered it
        // During a download, checkUpdate brings the download's message back to the front and asks
        // for no manifest. The single recorded request is the package.
        f.flow().checkUpdate();
        QVERIFY(f.waiting.visible());
        QVERIFY(f.waiting.text().startsWith(QStringLiteral("Скачиваю обновление…")));
        QCOMPARE(f.server.requests.size(), 1); // no manifest asked for
        f.waiting.hide(&other); // ends behind it: nothing changes on screen
        QVERIFY(f.waiting.text().startsWith(QStringLiteral("Скачиваю обновление…")));

        // Cancelling hides the window at once with no alert. Data still arriving is dropped, so no
        // file appears even 400 ms later.
        QTest::mouseClick(f.waiting.cancelButton(), Qt::LeftButton);
        QVERIFY(!f.waiting.visible());
        QCOMPARE(f.downloaded(), QStringList{});
        QTest::qWait(400);
        QCOMPARE(f.downloaded(), QStringList{}); // the rest never came
        QVERIFY(f.desktop.alerts.isEmpty());
        QVERIFY(f.desktop.opened.isEmpty());
        QVERIFY(!f.flow().currentWatch());
    }

    // A crash mid-download leaves a temporary file; the next start removes ours only.
    void leftoversRemovedAtStart()
    {
        QTemporaryDir dir;
        // Names of the removable form: the package file name, a dot, six ASCII letters or digits,
        // then .part.
        const QStringList ours{"Korvela-Server-1.2.deb.a1B2c3.part", "Korvela-Server-1.10-rc1.deb.ZZZZZZ.part"};
        // Each of these misses that form in one way: the final package itself, no random part,
        // another extension or prefix, .partial, an empty version, five characters, a non-ASCII
        // character, or a missing dot.
        const QStringList theirs{"Korvela-Server-1.2.deb",        "Korvela-Server-1.2.deb.part",
                                 "Korvela-Server-1.2.pkg.a1B2c3.part", "film.mkv.a1B2c3.part",
                                 "Korvela-Server-1.2.deb.a1B2c3.partial", "Other-1.2.deb.a1B2c3.part",
                                 "Korvela-Server-.deb.a1B2c3.part", "Korvela-Server-1.2.deb.a1B2c.part",
                                 "Korvela-Server-1.2.deb.a1B2cЖ.part", "Korvela-Server-1.2.deba1B2c3.part"};
        for (const QString& name : ours + theirs) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Matches the name form but is a folder, so it must stay.
        QDir(dir.path()).mkdir(QStringLiteral("Korvela-Server-1.3.deb.qqqqqq.part")); // a folder is not ours
        // Returns the names it removed. They are sorted here because directory order is not fixed.
        QStringList removed = Update::removeLeftoverParts(dir.path(), PlatformProfile::linuxDesktop());
        removed.sort();
        QStringList expected = ours;
        expected.sort();
        QCOMPARE(removed, expected);
        for (const QString& name : theirs)
            QVERIFY2(QFileInfo::exists(dir.filePath(name)), qPrintable(name));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("Korvela-Server-1.3.deb.qqqqqq.part"))).isDir());
    }
};

KORVELA_TEST(UpdateDownloadTest)
#include "tst_download.moc"
