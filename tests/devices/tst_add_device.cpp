// Handing a free code to another device: the choice, the key ring, the clipboard, the
// device file on the Desktop, the result alert and its QR code.
#include "devices/DeviceFile.h"
#include "devices/DevicesFlow.h"
#include "devices/QrCode.h"
#include "enroll/Keyring.h"
#include "platform/PlatformProfile.h"
#include "platform/Waiting.h"
#include "support/DeviceBackend.h"
#include "support/FloodServer.h"
#include "support/PeakMemory.h"
#include "support/FullDisk.h"
#include "support/ScriptedDesktop.h"
#include "support/TestHome.h"
#include "support/TestHost.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Two distinct enrollment codes used as fixture data; the tests only compare them byte for byte
// and never parse them.
const QString phoneCode = QStringLiteral("korvela://enroll/eyJkZXZpY2UiOiJpcGhvbmUifQ.c2lnbmF0dXJlLXBob25l");
const QString macCode = QStringLiteral("korvela://enroll/eyJkZXZpY2UiOiJtYWMifQ.c2lnbmF0dXJlLW1hYw");
// The name Fixture reports as the network name by default; it becomes the "server:" line of each
// device file.
const QString hostName = QStringLiteral("office-pc.tail1234.ts.net");

// A slot with no device and no issue time, which the key ring counts as free.
Keyring::Slot freeSlot(const QString& code, const QString& role, const QString& title)
{
    return {code, role, title, {}, {}, {}};
}

// Same slot with its device set to its title and issued now, so Keyring::load().taken() lists it.
Keyring::Slot takenSlot(const QString& code, const QString& role, const QString& title)
{
    return {code, role, title, title, QDateTime::currentDateTimeUtc(), {}};
}

// Members are built in declaration order, so flow, built last, gets a desktop, waiting window and
// host that already exist.
struct Fixture {
    TestHome home;
    DeviceBackend backend{home};
    ScriptedDesktop desktop;
    Waiting waiting;
    TestHost host;
    DevicesFlow flow;

    // The key ring is saved before any test step runs, so the flow's first read finds it; name is
    // what host reports as the network name.
    explicit Fixture(const QList<Keyring::Slot>& kept, std::optional<QString> name = hostName, DeviceCallLimits limits = {})
        : flow(desktop, waiting, host, limits)
    {
        Keyring keyring;
        keyring.slotList = kept;
        QVERIFY(keyring.save());
        network(name);
    }
    // The network name at the last poll.
    void network(const std::optional<QString>& name) { host.name = name; }
    QString desktopPath(const QString& name = QString()) const
    {
        // Without a name this is the Desktop folder itself, as desktopFiles and the mkpath calls
        // use it.
        return QDir(home.path()).filePath(QStringLiteral("Desktop/") + name);
    }
    QByteArray file(const QString& name) const
    {
        QFile f(desktopPath(name));
        // A missing file reads as "(missing)", so a failed comparison shows that text and not an
        // empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    QStringList desktopFiles() const
    {
        // Hidden and system entries count too, so a leftover dot file or half-written file shows
        // up.
        return QDir(desktopPath()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    int issueRequests() const
    {
        // Counts the POST requests among device requests, each one issue call; revocations are
        // DELETEs and are not counted.
        int n = 0;
        for (const HttpRequest& r : backend.deviceRequests())
            n += r.method == "POST";
        return n;
    }
};

// What an independent reader finds in the picture: zbarimg's raw bytes.
QByteArray decodeQr(const QImage& image)
{
    // The picture goes through a PNG in a temporary folder because zbarimg reads files; both are
    // removed when the function returns.
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("qr.png"));
    if (!image.save(png))
        return "(not saved)";
    QProcess zbar;
    // --raw prints only the payload and -Sbinary keeps its bytes as encoded, so the output
    // compares directly with UTF-8 text.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"),
                                           QStringLiteral("-Sbinary"), png});
    // Failures come back as readable text, so the QCOMPARE message shows why decoding failed.
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0)
        return "(zbarimg failed: " + zbar.readAllStandardError() + ")";
    return zbar.readAllStandardOutput();
}

// The expected hint for handheld roles; macHint builds the other hint, naming the running
// platform's file carrier.
const QString phoneHint = QStringLiteral("На iPhone или iPad откройте Korvela и нажмите «Снять QR камерой». Ни адрес, ни пароль вводить не придётся.");
QString macHint()
{
    return QStringLiteral("Отправьте файл на нужный Mac через %1 и откройте там: ни адрес, ни пароль вводить не придётся.")
        .arg(PlatformProfile::running().fileCarrier);
}
// Appended when no access key could be issued; the leading blank line separates it from the hint
// before it.
const QString noKey = QStringLiteral("\n\nКлюч доступа выдать не удалось — сервер не ответил. Выдайте его в настройках, раздел «Устройства».");
} // namespace

class AddDeviceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Fails the whole class at once, since every QR check needs zbarimg.
        if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
            QFAIL("zbarimg (zbar-tools) is missing; scripts/setup installs it");
    }

    void noFreeCodeWritesNothing_data()
    {
        QTest::addColumn<bool>("withFile");
        QTest::newRow("all issued") << true;
        QTest::newRow("no key ring") << false;
    }
    void noFreeCodeWritesNothing()
    {
        QFETCH(bool, withFile);
        // With withFile the one slot is already taken; without it the file Fixture saved is
        // removed, so a missing key ring must read as empty, not as damaged.
        Fixture f(withFile ? QList<Keyring::Slot>{takenSlot(phoneCode, "iphone", "iPhone Маши")} : QList<Keyring::Slot>{});
        if (!withFile)
            QFile::remove(Keyring::file());
        f.flow.addDevice();
        // addDevice returns before the flow ends; busy() falls once every step and alert of the
        // flow is done.
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.alerts[0].title, QStringLiteral("Свободных кодов нет"));
        QCOMPARE(f.desktop.alerts[0].text, QStringLiteral("Все коды из файла уже выданы. Запросите новую пачку у того, кто выдал предыдущую."));
        QVERIFY(f.desktop.alerts[0].buttons.isEmpty());
        QVERIFY(f.desktopFiles().isEmpty());
        QCOMPARE(f.issueRequests(), 0);
        QVERIFY(f.desktop.clipboard.isEmpty());
        // The missing key ring stays missing: a flow with nothing to hand out writes no file.
        QCOMPARE(QFileInfo::exists(Keyring::file()), withFile);
        QCOMPARE(Keyring::load().free().size(), 0);
    }

    // The kind shown and what follows from it: QR and phone hint, or Mac hint alone.
    void kinds_data()
    {
        // Three spellings of one role give the same kind, so role matching ignores letter case; an
        // unknown or empty role falls back to the generic label.
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("handheld");
        QTest::newRow("iphone") << "iphone" << "iPhone" << true;
        QTest::newRow("iPhone") << "iPhone" << "iPhone" << true;
        QTest::newRow("IPHONE") << "IPHONE" << "iPhone" << true;
        QTest::newRow("iPad") << "iPad" << "iPad" << true;
        QTest::newRow("Mac") << "Mac" << "Mac" << false;
        QTest::newRow("watch") << "watch" << "Устройство" << false;
        QTest::newRow("empty") << "" << "Устройство" << false;
    }
    void kinds()
    {
        QFETCH(QString, role);
        QFETCH(QString, kind);
        QFETCH(bool, handheld);
        const QString title = QStringLiteral("Телефон Маши");
        // The taken slot sits first, yet the popup lists only free codes, so its single item is at
        // index 0.
        Fixture f({takenSlot(macCode, "mac", "Старый Mac"), freeSlot(phoneCode, role, title)});
        // Scripted answers are used in order: the first for the choice alert, the second for the
        // result alert.
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QVERIFY2(f.desktop.unmatched.isEmpty(), qPrintable(f.desktop.unmatched.join(", ")));
        QCOMPARE(f.desktop.alerts.size(), 2);

        const Alert& choice = f.desktop.alerts[0];
        QCOMPARE(choice.title, QStringLiteral("Какое устройство подключаем?"));
        QCOMPARE(choice.text, QStringLiteral("Выберите конкретное устройство из пачки. Для iPhone и iPad после выдачи появится QR; тот же код сохранится файлом на рабочий стол.\n\nКод одноразовый: после подключения он больше не сработает."));
        QCOMPARE(choice.popupItems, QStringList{kind + QStringLiteral(" — ") + title});
        QCOMPARE(choice.popupSelected, 0);
        QCOMPARE(choice.buttons, (QStringList{QStringLiteral("Выдать код"), QStringLiteral("Отмена")}));

        // Three lines, each ending in a newline: the code, the server address from the network
        // name, and the key the test backend returns for its first issue call.
        const QByteArray expectedFile = (phoneCode + "\nserver: http://" + hostName + "\ntoken: token-1\n").toUtf8();
        QCOMPARE(f.file(title + ".korvela"), expectedFile);
        // Owner read and write only, since the file holds an access key.
        QCOMPARE(fileMode(f.desktopPath(title + ".korvela")), 0600);
        QCOMPARE(f.desktop.clipboard, phoneCode);
        QCOMPARE(f.backend.devices.value(0).name, title);

        const Keyring after = Keyring::load();
        QCOMPARE(after.slotList.size(), 2);
        // Index 1 is the chosen slot; both slots are kept, and the one already taken is unchanged.
        QCOMPARE(after.slotList[1].device, std::optional<QString>(title));
        QVERIFY(after.slotList[1].issued);

        const Alert& result = f.desktop.alerts[1];
        QCOMPARE(result.title, QStringLiteral("Устройство «Телефон Маши» готово"));
        QCOMPARE(result.text, QStringLiteral("Файл на рабочем столе: «Телефон Маши.korvela». В нём всё сразу — вход в сеть, адрес этого компьютера и ключ доступа.\n\n")
                                  + (handheld ? phoneHint : macHint()) + QStringLiteral("\n\nОсталось свободных кодов: 0."));
        QCOMPARE(result.buttons, (QStringList{PlatformProfile::running().revealButton, QStringLiteral("Готово")}));
        // Only handheld roles get a QR image in the result alert.
        QCOMPARE(!result.image.isNull(), handheld);
        if (handheld) {
            QCOMPARE(result.imageSize, QSize(260, 260));
            // The QR carries exactly the file's bytes, as read by an independent decoder.
            QCOMPARE(decodeQr(result.image), expectedFile);
        }
        // Answering with the done button shows the file nowhere.
        QVERIFY(f.desktop.revealed.isEmpty());
    }

    void qrCodeShape_data()
    {
        QTest::addColumn<QString>("text");
        // Multibyte UTF-8 with line breaks, and a payload of over 600 characters that needs a
        // large symbol.
        QTest::newRow("Cyrillic and lines") << QStringLiteral("Устройство «Ж»\nserver: http://x\n");
        QTest::newRow("long code") << QStringLiteral("korvela://enroll/") + QString(600, QLatin1Char('A')) + QStringLiteral(".sig\n");
    }
    void qrCodeShape()
    {
        QFETCH(QString, text);
        const std::optional<QImage> image = qrCode(text);
        QVERIFY(image);
        QCOMPARE(image->width(), image->height());
        // Each module is 8 by 8 pixels, so the side is a multiple of 8 and the pixel checks below
        // can step in modules.
        QCOMPARE(image->width() % 8, 0);
        // Four white modules all round: the first 32 rows are blank.
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < image->width(); ++x)
                QCOMPARE(qGray(image->pixel(x, y)), 255);
        // The finder pattern's corner is the first dark module.
        QCOMPARE(qGray(image->pixel(32, 32)), 0);
        // The module spans pixels 32 to 39 (32 + 8 - 1), so its far corner being dark shows a
        // whole dark module, not a stray pixel.
        QCOMPARE(qGray(image->pixel(39, 39)), 0);
        // Decoding gives back the input's UTF-8 bytes, line breaks included.
        QCOMPARE(decodeQr(*image), text.toUtf8());
    }

    void qrCodeOfNothing()
    {
        // An empty text gives an empty optional, not a picture.
        QVERIFY(!qrCode(QString()));
    }

    // No key from the backend: no "token:" line, the noKey paragraph, the code issued.
    // A key that is no key (it could not travel as a bearer token) is not written, and
    // the device it was made for is revoked again.
    void withoutAccessKey_data()
    {
        QTest::addColumn<QString>("how");
        // Only the refused rows use this column; the other rows break the answer another way.
        QTest::addColumn<QByteArray>("token"); // the answer's "token", for "refused"
        QTest::newRow("backend stopped") << "stopped" << QByteArray();
        QTest::newRow("key with a line break") << "broken" << QByteArray();
        QTest::newRow("no key in the answer") << "none" << QByteArray();
        // 1025 bytes, one more than the 1024-byte key that unusualKeysAreKept shows is kept.
        QTest::newRow("key longer than any key") << "refused" << QByteArray(1025, 'A');
        QTest::newRow("key with a space") << "refused" << QByteArray("abc def");
        QTest::newRow("key with a letter past ASCII") << "refused" << QByteArray("ключ");
        QTest::newRow("key of padding alone") << "refused" << QByteArray("==");
        QTest::newRow("padding inside the key") << "refused" << QByteArray("ab=cd");
    }
    void withoutAccessKey()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, token);
        // The answer picks popup index 1, the second free slot, so the file is named after the
        // second title.
        Fixture f({freeSlot(phoneCode, "ipad", "iPad"), freeSlot(macCode, "mac", "MacBook")});
        // stopped: no answer at all; broken: a key holding a line break that would add its own
        // server line; refused: a key failing the checks; otherwise an error status with no key.
        if (how == "stopped")
            f.backend.stop();
        else if (how == "broken")
            f.backend.issueAnswer = HttpResponse::json(201, "{\"token\":\"k\\nserver: http://elsewhere\"}");
        else if (how == "refused")
            f.backend.issueAnswer = HttpResponse::json(201, "{\"id\":\"dev-9\",\"token\":\"" + token + "\"}");
        else
            f.backend.issueAnswer = HttpResponse::json(500, "{\"error\":\"boom\"}");
        f.desktop.answer(ScriptedDesktop::Answer{QStringLiteral("Выдать код"), 1});
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // No "token:" line: the file ends after the server line.
        QCOMPARE(f.file("MacBook.korvela"), (macCode + "\nserver: http://" + hostName + "\n").toUtf8());
        // The content list drops the access key and the noKey paragraph follows the hint; one code
        // stays free, the first slot.
        QCOMPARE(f.desktop.alerts.value(1).text,
                 QStringLiteral("Файл на рабочем столе: «MacBook.korvela». В нём всё сразу — вход в сеть, адрес этого компьютера.\n\n")
                     + macHint() + noKey + QStringLiteral("\n\nОсталось свободных кодов: 1."));
        // The code counts as issued even though no key came with it.
        QCOMPARE(Keyring::load().taken().value(0).code, macCode);
        // Only the refused rows got a device id (dev-9), and only they end with a DELETE of that
        // device.
        if (how == "refused") {
            const HttpRequest revoke = f.backend.deviceRequests().constLast();
            QCOMPARE(revoke.method + ' ' + revoke.path, QByteArray("DELETE /api/devices/dev-9"));
        }
    }

    // Keys of every character a bearer token may hold, up to the longest, are kept.
    void unusualKeysAreKept_data()
    {
        QTest::addColumn<QByteArray>("token");
        // One of each allowed kind: letters, digits, - . _ ~ + / and padding at the end only.
        QTest::newRow("every kind of character") << QByteArray("aZ09-._~+/==");
        // 1024 bytes, the longest kept; one byte more is refused above.
        QTest::newRow("the longest") << QByteArray(1024, 'k');
    }
    void unusualKeysAreKept()
    {
        QFETCH(QByteArray, token);
        Fixture f({freeSlot(macCode, "mac", "MacBook")});
        f.backend.issueAnswer = HttpResponse::json(201, "{\"id\":\"dev-9\",\"token\":\"" + token + "\"}");
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // The key is written after "token: " byte for byte.
        QCOMPARE(f.file("MacBook.korvela"), (macCode + "\nserver: http://" + hostName + "\ntoken: ").toUtf8() + token + '\n');
    }

    // A 600 MB access key: reading stops at what a sound answer could be, the device
    // gets its file and QR code without a key, and memory stays flat.
    void hugeAccessKeyStaysBounded()
    {
        Fixture f({freeSlot(phoneCode, "iphone", "iPhone")});
        // Twice the ceiling: a reader that kept it all could not stay under it.
        const qint64 total = 2 * PeakMemory::ceiling;
        const QByteArray piece(1000, 'A');
        // The answer opens a JSON object and repeats the 1000-byte piece inside the token string,
        // total / piece.size() times.
        FloodServer backend({"application/json", "{\"id\":\"dev-9\",\"token\":\"", piece, "\"}", total / piece.size()});
        // The flow reaches the flood server, not DeviceBackend, through the home's server URL.
        f.home.update([&](Locations& l) { l.serverURL = backend.url(); });
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.desktop.answer(QStringLiteral("Готово"));
        // Peak memory is compared only where it can be measured here; the other checks run either
        // way.
        const bool measured = PeakMemory::reset() && PeakMemory::meaningful();
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 30000);
        const QByteArray expectedFile = (phoneCode + "\nserver: http://" + hostName + "\n").toUtf8();
        QCOMPARE(f.file("iPhone.korvela"), expectedFile);
        QCOMPARE(f.desktop.alerts.size(), 2);
        QVERIFY(f.desktop.alerts[1].text.contains(noKey));
        QCOMPARE(decodeQr(f.desktop.alerts[1].image), expectedFile);
        // The flow closes the connection itself, and sent() shows it stopped before the full total
        // was sent.
        QTRY_VERIFY(backend.hungUp());
        QVERIFY2(backend.sent() < total, qPrintable(QString::number(backend.sent())));
        if (measured)
            QVERIFY2(PeakMemory::peakBytes() < PeakMemory::ceiling, qPrintable(QString::number(PeakMemory::peakBytes())));
    }

    void withoutNetworkName_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        // An absent and an empty network name both drop the server line.
        QTest::newRow("absent") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
    }
    void withoutNetworkName()
    {
        QFETCH(std::optional<QString>, name);
        Fixture f({freeSlot(phoneCode, "iphone", "iPhone")}, name);
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // Only the code and the token lines remain.
        QCOMPARE(f.file("iPhone.korvela"), (phoneCode + "\ntoken: token-1\n").toUtf8());
        // The QR still matches the file's bytes exactly.
        QCOMPARE(decodeQr(f.desktop.alerts.value(1).image), f.file("iPhone.korvela"));
    }

    // Two items that read the same both appear; the position picks the code, and the
    // second file of the same title gets a number instead of replacing the first.
    void sameTitleTwice()
    {
        // The first two slots read the same but hold different codes; picking index 1 must issue
        // the second slot's code.
        Fixture f({freeSlot(phoneCode, "mac", "Mac"), freeSlot(macCode, "mac", "Mac"),
                   freeSlot(phoneCode + "x", "ipad", "iPad")});
        f.desktop.answer(ScriptedDesktop::Answer{QStringLiteral("Выдать код"), 1});
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts[0].popupItems,
                 (QStringList{QStringLiteral("Mac — Mac"), QStringLiteral("Mac — Mac"), QStringLiteral("iPad — iPad")}));
        // Index 1 issued the second slot's code, not the first's.
        QVERIFY(f.file("Mac.korvela").startsWith(macCode.toUtf8() + "\n"));
        // Three free codes less one issued leave 2.
        QVERIFY(f.desktop.alerts[1].text.endsWith(QStringLiteral("Осталось свободных кодов: 2.")));

        f.network(hostName);
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // The issued slot is gone from the popup; with no index given, the second run issues index
        // 0, the first slot.
        QCOMPARE(f.desktop.alerts[2].popupItems, (QStringList{QStringLiteral("Mac — Mac"), QStringLiteral("iPad — iPad")}));
        QVERIFY(f.file("Mac.korvela").startsWith(macCode.toUtf8() + "\n"));
        // The same title gets " (2)" before the extension, and the second issue call gets the
        // backend's second key.
        QCOMPARE(f.file("Mac (2).korvela"), (phoneCode + "\nserver: http://" + hostName + "\ntoken: token-2\n").toUtf8());
        QVERIFY(f.desktop.alerts[3].text.startsWith(QStringLiteral("Файл на рабочем столе: «Mac (2).korvela».")));
        // Sorted by name, " (2)" comes first because a space sorts before a dot.
        QCOMPARE(f.desktopFiles(), (QStringList{QStringLiteral("Mac (2).korvela"), QStringLiteral("Mac.korvela")}));
        // The clipboard holds the code of the most recent issue.
        QCOMPARE(f.desktop.clipboard, phoneCode);
    }

    // The user's own file of that name stays as it was.
    void neverReplacesAnotherFile()
    {
        Fixture f({freeSlot(phoneCode, "mac", "Notes")});
        QDir().mkpath(f.desktopPath());
        // The user's own file, under exactly the name the title would give.
        QFile mine(f.desktopPath(QStringLiteral("Notes.korvela")));
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.write("my own notes\n");
        mine.close();
        f.desktop.answer(QStringLiteral("Готово"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.file("Notes.korvela"), QByteArray("my own notes\n"));
        // Numbering moves around the existing file instead of writing over it.
        QVERIFY(f.file("Notes (2).korvela").startsWith(phoneCode.toUtf8() + "\n"));
        QVERIFY(f.desktop.alerts[1].text.contains(QStringLiteral("«Notes (2).korvela»")));
    }

    // A write that failed is never reported as done: nothing reaches the clipboard, an
    // access key issued for a file that was not written is revoked, the code stays free.
    void failedWrites_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("reason");
        QTest::newRow("Desktop full") << "desktop full" << "Устройство не выдано" << "на диске нет места";
        QTest::newRow("Desktop not a folder") << "desktop file" << "Устройство не выдано" << "папки нет";
        // The key ring cannot be rewritten here, so the flow stops before any issue call, as
        // checked below.
        QTest::newRow("data folder full") << "data full" << "Код не выдан" << "список ключей сети";
    }
    void failedWrites()
    {
        QFETCH(QString, where);
        QFETCH(QString, title);
        QFETCH(QString, reason);
        const QList<Keyring::Slot> kept{freeSlot(phoneCode, "iphone", "iPhone")};
        Fixture f(kept);
        // Declared outside the branch so the small file system lasts through addDevice.
        std::optional<FullDisk> full;
        if (where == QLatin1String("desktop file")) {
            // A plain file named Desktop stands where the folder belongs, so the device file
            // cannot be created.
            QFile blocker(QDir(f.home.path()).filePath(QStringLiteral("Desktop")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        } else {
            // Mounts a small file system over the data folder or over the Desktop path.
            full.emplace(where == QLatin1String("data full") ? f.home.locations().dataFolder : f.desktopPath());
            if (!full->mounted())
                QSKIP("no right to mount a small file system here");
            if (where == QLatin1String("data full")) {
                // The key ring is saved into the new file system before the rest is filled, so it
                // exists with a free code but cannot be saved again.
                full->makeRoom();
                Keyring keyring;
                keyring.slotList = kept;
                QVERIFY(keyring.save());
                full->fill();
            }
        }
        // Only the choice is answered; the second alert is the failure notice.
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.size(), 2);
        QCOMPARE(f.desktop.alerts[1].title, title);
        QVERIFY2(f.desktop.alerts[1].text.contains(reason), qPrintable(f.desktop.alerts[1].text));
        QVERIFY(f.desktop.clipboard.isEmpty());
        // Whatever failed, the code is still free.
        QCOMPARE(Keyring::load().free().size(), 1);
        // No device is left at the backend: either none was issued, or the issued one was revoked.
        QVERIFY(f.backend.devices.isEmpty());
        if (where == QLatin1String("data full")) {
            QCOMPARE(f.issueRequests(), 0);
        } else {
            // One issue call whose key was taken back, and no partial device file left on the
            // Desktop.
            QCOMPARE(f.issueRequests(), 1);
            QVERIFY(f.desktop.alerts[1].text.contains(QStringLiteral("Выданный для него ключ доступа отозван.")));
            QVERIFY(!QFile::exists(f.desktopPath(QStringLiteral("iPhone.korvela"))));
        }
    }

    // The key of a device whose file could not be written goes back off the main thread,
    // behind the waiting window, however long the backend takes.
    void revokeAfterAFailedWriteFreezesNothing()
    {
        Fixture f({freeSlot(phoneCode, "iphone", "iPhone")});
        QFile blocker(QDir(f.home.path()).filePath(QStringLiteral("Desktop")));
        // The failed write forces the flow into its revoke step.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        HttpResponse silent;
        silent.hang = true;
        // The revoke call gets no answer until the connections are dropped below.
        f.backend.revokeAnswer = silent;
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.flow.addDevice();
        // Each step shows its window at once: the key is issued, then taken back.
        QTRY_VERIFY_WITH_TIMEOUT(f.waiting.visible() && f.waiting.text() == QStringLiteral("Отзываю доступ…"), 20000);
        // QTRY_VERIFY has kept the event loop turning while the call hangs; the flow is still busy
        // with only the choice alert shown.
        QVERIFY(f.flow.busy());
        QCOMPARE(f.desktop.alerts.size(), 1);
        // Seen waiting: now the backend gives up on the call.
        f.backend.http.dropConnections();
        // A longer timeout covers the flow's own wait on the dropped call.
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 30000);
        QVERIFY(!f.waiting.visible());
        QCOMPARE(f.desktop.alerts.size(), 2);
        QVERIFY2(f.desktop.alerts[1].text.contains(QStringLiteral("ключ доступа отозвать не удалось")), qPrintable(f.desktop.alerts[1].text));
        QCOMPARE(Keyring::load().free().size(), 1);
    }

    void cancelChangesNothing()
    {
        Fixture f({freeSlot(phoneCode, "iphone", "iPhone")});
        QFile ring(Keyring::file());
        QVERIFY(ring.open(QIODevice::ReadOnly));
        // Snapshot of the key ring's bytes, compared after cancelling.
        const QByteArray before = ring.readAll();
        ring.close();
        f.desktop.answer(QStringLiteral("Отмена"));
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.size(), 1);
        QVERIFY(ring.open(QIODevice::ReadOnly));
        QCOMPARE(ring.readAll(), before);
        QVERIFY(f.desktopFiles().isEmpty());
        QVERIFY(f.desktop.clipboard.isEmpty());
        QCOMPARE(f.issueRequests(), 0);
    }

    // A damaged key ring is named as such, never taken for one without free codes, and
    // left as it is: found so at the start, or while the choice was open.
    void damagedKeyRingIsNamed_data()
    {
        QTest::addColumn<bool>("duringTheChoice");
        QTest::newRow("at the start") << false;
        QTest::newRow("while the choice is open") << true;
    }
    void damagedKeyRingIsNamed()
    {
        QFETCH(bool, duringTheChoice);
        Fixture f({freeSlot(phoneCode, "iphone", "iPhone"), freeSlot(macCode, "mac", "Mac")});
        // A JSON array cut off inside its first object, so it cannot be parsed.
        const QByteArray damaged = "[{\"code\":\"" + phoneCode.toUtf8() + "\",\"role\":\"iphone\"";
        if (duringTheChoice)
            f.desktop.answer({QStringLiteral("Выдать код"), -1, {}, [&] { f.home.writeData(QStringLiteral("network-keys.json"), damaged); }});
        else
            f.home.writeData(QStringLiteral("network-keys.json"), damaged);
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // At the start only the damage alert appears; during the choice, the choice alert comes
        // before it.
        const int shown = duringTheChoice ? 2 : 1;
        QCOMPARE(f.desktop.alerts.size(), shown);
        const Alert& alert = f.desktop.alerts[shown - 1];
        QCOMPARE(alert.title, QStringLiteral("Список ключей сети повреждён"));
        QCOMPARE(alert.text, QStringLiteral("Файл со списком ключей сети (network-keys.json в папке с данными) не читается: он повреждён "
                                            "или недоступен. Коды, которые в нём хранились, сейчас не видны; сам файл не тронут.\n\n"
                                            "Чтобы снова выдавать устройства, откройте файл кода подключения ещё раз: программа "
                                            "предложит завести новый список, а старый файл сохранит рядом."));
        QFile ring(Keyring::file());
        QVERIFY(ring.open(QIODevice::ReadOnly));
        // The damaged bytes are left exactly as written.
        QCOMPARE(ring.readAll(), damaged);
        QVERIFY(f.desktopFiles().isEmpty());
        QVERIFY(f.desktop.clipboard.isEmpty());
        QCOMPARE(f.issueRequests(), 0);
    }

    void choiceNotAmongTheCodes()
    {
        Fixture f({freeSlot(phoneCode, "iphone", "iPhone")});
        // Index 3 lies past the single popup item, like a choice whose code has vanished.
        f.desktop.answer(ScriptedDesktop::Answer{QStringLiteral("Выдать код"), 3});
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QCOMPARE(f.desktop.alerts.size(), 2);
        QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Не удалось выбрать устройство"));
        QCOMPARE(f.desktop.alerts[1].text, QStringLiteral("Список кодов изменился. Откройте «Устройства» и попробуйте ещё раз."));
        QVERIFY(Keyring::load().taken().isEmpty());
        QVERIFY(f.desktopFiles().isEmpty());
    }

    // The key ring may change while the choice is open (a code file opened meanwhile):
    // what was added stays, and a code no longer free is not handed out.
    void keyRingChangedDuringTheChoice_data()
    {
        QTest::addColumn<bool>("chosenStillFree");
        QTest::newRow("codes added") << true;
        QTest::newRow("the chosen code taken") << false;
    }
    void keyRingChangedDuringTheChoice()
    {
        QFETCH(bool, chosenStillFree);
        Fixture f({freeSlot(phoneCode, "iphone", "iPhone")});
        const Keyring::Slot added = freeSlot(macCode, "mac", "Mac");
        // The callback rewrites the ring while the choice is open: the chosen code still free or
        // now taken, plus one added free code.
        f.desktop.answer({QStringLiteral("Выдать код"), -1, {}, [&] {
                              Keyring now;
                              now.slotList = {chosenStillFree ? freeSlot(phoneCode, "iphone", "iPhone")
                                                              : takenSlot(phoneCode, "iphone", "iPhone"),
                                              added};
                              QVERIFY(now.save());
                          }});
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(f.desktop.alerts.size(), 2, 20000);
        const Keyring after = Keyring::load();
        // Either way only the added code stays free: issued in one row, taken by the rewrite in
        // the other.
        QCOMPARE(after.free().size(), 1);
        QCOMPARE(after.free().first().code, added.code);
        if (chosenStillFree) {
            QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Устройство «iPhone» готово"));
        } else {
            QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Не удалось выбрать устройство"));
            QVERIFY(f.desktopFiles().isEmpty());
        }
    }

    void revealShowsTheFile()
    {
        // A title that would climb out of the Desktop folder.
        Fixture f({freeSlot(phoneCode, "iphone", "../../.profile")});
        f.desktop.answer(QStringLiteral("Выдать код"));
        f.desktop.answer(PlatformProfile::running().revealButton);
        f.flow.addDevice();
        QTRY_VERIFY_WITH_TIMEOUT(!f.flow.busy(), 20000);
        // The unsafe title stays inside the Desktop folder, visible.
        QCOMPARE(f.desktopFiles(), QStringList{QStringLiteral("___.._.profile.korvela")});
        // The reveal request names the file's real path inside the Desktop folder.
        QCOMPARE(f.desktop.revealed, QStringList{f.desktopPath(QStringLiteral("___.._.profile.korvela"))});
        // The alert and the key ring keep the title as given; only the file name is changed.
        QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Устройство «../../.profile» готово"));
        QVERIFY(f.desktop.alerts[1].text.startsWith(QStringLiteral("Файл на рабочем столе: «___.._.profile.korvela».")));
        QCOMPARE(Keyring::load().taken().value(0).device, std::optional<QString>(QStringLiteral("../../.profile")));
    }

    void safeFileNames_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "iPhone Маши" << "iPhone Маши.korvela";
        QTest::newRow("slash") << "a/b" << "a_b.korvela";
        QTest::newRow("backslash") << "a\\b" << "a_b.korvela";
        QTest::newRow("parent") << ".." << "__.korvela";
        // Leading dots and every slash become underscores, while later dots stay:
        // "../../etc/passwd" gives "___.._etc_passwd".
        QTest::newRow("climbing") << "../../etc/passwd" << "___.._etc_passwd.korvela";
        QTest::newRow("hidden") << ".hidden" << "_hidden.korvela";
        QTest::newRow("dots inside stay") << "v1.2" << "v1.2.korvela";
        // Line feed, tab, DEL and NUL each become one underscore: "a_b_c__".
        QTest::newRow("control") << QStringLiteral("a\nb\tc") + QChar(0x7F) + QChar(0) << "a_b_c__.korvela";
        QTest::newRow("direction override") << QStringLiteral("abc") + QChar(0x202E) + QStringLiteral("gpj") << "abc_gpj.korvela";
        QTest::newRow("empty") << "" << "Устройство.korvela";
        // 300 characters are cut to 100 before the extension is added.
        QTest::newRow("long") << QString(300, QChar(0x0416)) << QString(100, QChar(0x0416)) + QStringLiteral(".korvela");
    }
    void safeFileNames()
    {
        QFETCH(QString, title);
        QFETCH(QString, name);
        // The names revealShowsTheFile finds on disk follow the same mapping.
        QCOMPARE(deviceFileName(title), name);
    }

    void desktopFollowsTheUserDirs()
    {
        TestHome home;
        const QString desk = QDir(home.path()).filePath(QStringLiteral("Schreibtisch"));
        QDir().mkpath(QDir(home.path()).filePath(QStringLiteral(".config")));
        QFile dirs(QDir(home.path()).filePath(QStringLiteral(".config/user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
        dirs.close();
        // The Desktop path comes from XDG_DESKTOP_DIR in the home's user-dirs.dirs, with $HOME
        // expanded, not from a fixed folder name.
        QCOMPARE(desktopFolder(), desk);
    }
};

KORVELA_TEST(AddDeviceTest)
#include "tst_add_device.moc"
