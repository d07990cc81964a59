/*
 * Tests the key ring of enrollment codes: how its slots are written to and read back from a JSON
 * file in the data folder, how damaged, linked or too widely readable files are handled, and how
 * slots move between free, issued and spent. Tests that touch the disk build a TestHome first, and
 * Keyring::file() then lies in that home's data folder; the in-memory tests do without one. Saving
 * is expected to refuse while the file on disk cannot be read, until setAside moves it to the name
 * asideFile announces. The helpers below build parsed codes, free and taken slots, and list the
 * copies set aside.
 */
#include "enroll/Keyring.h"
#include "platform/Files.h"
#include "support/CodeMaker.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <unistd.h>

namespace {
using Slot = Keyring::Slot;

// Distinct code strings used as slot keys; their plain letter runs let a test search the saved
// bytes for a code's text.
const QString codeA = QStringLiteral("korvela://enroll/AAAA.aaaa");
const QString codeB = QStringLiteral("korvela://enroll/BBBB.bbbb");
const QString codeC = QStringLiteral("korvela://enroll/CCCC.cccc");
const QString codeD = QStringLiteral("korvela://enroll/DDDD.dddd");

// Builds a parsed code without verifying anything: a version 1 payload with the given device and
// hostname. adopt makes the device the slot's role and the hostname its title, as
// adoptAddsOnlyNewCodes shows.
Enroll::Parsed parsed(const QString& code, const QString& device, const QString& hostname)
{
    Enroll::Parsed p;
    p.code = code;
    p.payload.v = 1;
    p.payload.device = device;
    p.payload.hostname = hostname;
    return p;
}

// A slot nobody holds: device, issued and mine are all empty, which is what adopt creates and what
// free() returns.
Slot freeSlot(const QString& code, const QString& role, const QString& title = QStringLiteral("t"))
{
    return Slot{code, role, title, {}, {}, {}};
}

// A slot issued to "phone" at a fixed UTC time; mine is left to the caller, since forgetIssued
// treats empty, true and false differently.
Slot takenSlot(const QString& code, const QString& role, std::optional<bool> mine)
{
    return Slot{code, role, QStringLiteral("t"), QStringLiteral("phone"),
                QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), mine};
}

// Lists every entry in the data folder whose name starts with the aside name, hidden, system,
// folder or link alike, sorted by name; an empty list means nothing was set aside.
QStringList keptBeside(const TestHome& home)
{
    return QDir(home.locations().dataFolder)
        .entryList({QStringLiteral("network-keys.json.unreadable*")}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
} // namespace

// Each private slot is one QTest case; a slot ending in _data supplies the rows its twin runs
// with.
class KeyringTest : public QObject {
    Q_OBJECT
private slots:
    void fileIsInTheDataFolder()
    {
        TestHome home;
        // The key ring is always network-keys.json inside the current home's data folder.
        QCOMPARE(Keyring::file(), QDir(home.locations().dataFolder).filePath(QStringLiteral("network-keys.json")));
    }

    void savesOneFreeSlotToTheLetter()
    {
        TestHome home;
        // The data folder starts absent, so save must create it.
        QVERIFY(!QDir(home.locations().dataFolder).exists());
        Keyring keyring;
        keyring.slotList.append(freeSlot(codeA, QString(), QStringLiteral("без имени")));
        QVERIFY(keyring.save());
        // Exact bytes: compact JSON with no spaces or newline, slashes escaped as \/, the
        // non-ASCII title kept as UTF-8 text, and no device, issued or mine keys while those are
        // empty.
        QCOMPARE(fileBytes(Keyring::file()),
                 QStringLiteral("[{\"code\":\"korvela:\\/\\/enroll\\/AAAA.aaaa\",\"role\":\"\",\"title\":\"без имени\"}]").toUtf8());
        // The file is owner-only even though save created its folder just now.
        QCOMPARE(fileMode(Keyring::file()), 0600);
        // Loading gives back an equal ring, and a save over nothing sets nothing aside.
        QCOMPARE(Keyring::load(), keyring);
        QVERIFY(keptBeside(home).isEmpty());
    }

    void roundTripsEveryField()
    {
        TestHome home;
        Keyring keyring;
        // Covers a taken slot with a millisecond time and mine true, one with quotes, Cyrillic and
        // a backslash before a slash in its text and mine false, and a free slot.
        keyring.slotList = {
            Slot{codeA, QStringLiteral("server"), QStringLiteral("office/main"), QStringLiteral("my-mac"),
                 QDateTime::fromMSecsSinceEpoch(1717243200123, Qt::UTC), true},
            Slot{codeB, QStringLiteral("iphone"), QStringLiteral("Телефон \"Анна\""), QStringLiteral("a\\/b"),
                 QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 500), Qt::UTC), false},
            freeSlot(codeC, QStringLiteral("ipad")),
        };
        QVERIFY(keyring.save());
        const QByteArray bytes = fileBytes(Keyring::file());
        // Several slots still go on one line.
        QVERIFY(!bytes.contains('\n'));
        // Every "/" is written escaped.
        QCOMPARE(bytes.count('/'), bytes.count("\\/"));
        // Equality covers every field, so the milliseconds, the backslash in a\/b and mine false
        // all survive the round trip.
        QCOMPARE(Keyring::load(), keyring);
    }

    void readsHandWrittenFiles_data()
    {
        // Rows of hand-written file contents and the slots each must load as.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QList<Slot>>("slotList");
        const Slot plain = freeSlot(QStringLiteral("korvela://enroll/X.Y"), QStringLiteral("mac"), QStringLiteral("Mac"));
        Slot issued = plain;
        issued.device = QStringLiteral("phone");
        // issued in the file counts seconds from 2001-01-01 UTC: 0 gives midnight of that day, and
        // 1.5 gives 00:00:01.500 in the fraction row.
        issued.issued = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        Slot fraction = issued;
        fraction.issued = QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 500), Qt::UTC);
        fraction.mine = false;
        // Escaped and plain slashes read as the same code.
        QTest::newRow("escaped slashes") << QByteArray("[{\"code\":\"korvela:\\/\\/enroll\\/X.Y\",\"role\":\"mac\",\"title\":\"Mac\"}]")
                                         << QList<Slot>{plain};
        // Whitespace, a trailing newline and any key order are accepted on reading, though save
        // never writes them.
        QTest::newRow("plain slashes, spaced, other order")
            << QByteArray("[\n  { \"title\": \"Mac\", \"role\": \"mac\", \"code\": \"korvela://enroll/X.Y\" }\n]\n")
            << QList<Slot>{plain};
        QTest::newRow("issued 0 is 2001") << QByteArray("[{\"code\":\"korvela://enroll/X.Y\",\"role\":\"mac\",\"title\":\"Mac\",\"device\":\"phone\",\"issued\":0}]")
                                          << QList<Slot>{issued};
        QTest::newRow("issued with fraction, mine false")
            << QByteArray("[{\"code\":\"korvela://enroll/X.Y\",\"role\":\"mac\",\"title\":\"Mac\",\"device\":\"phone\",\"issued\":1.5,\"mine\":false}]")
            << QList<Slot>{fraction};
        // null for device, issued or mine reads as absent, and an unknown key is ignored whatever
        // its value.
        QTest::newRow("unknown keys and nulls")
            << QByteArray("[{\"code\":\"korvela://enroll/X.Y\",\"role\":\"mac\",\"title\":\"Mac\",\"device\":null,\"issued\":null,\"mine\":null,\"note\":[1]}]")
            << QList<Slot>{plain};
        // An empty array is a readable, empty key ring.
        QTest::newRow("empty array") << QByteArray("[]") << QList<Slot>{};
    }
    void readsHandWrittenFiles()
    {
        QFETCH(QByteArray, json);
        QFETCH(QList<Slot>, slotList);
        TestHome home;
        // The row's bytes go to disk verbatim under the key ring's name.
        home.writeData(QStringLiteral("network-keys.json"), json);
        QCOMPARE(Keyring::load().slotList, slotList);
    }

    void unreadableFilesLoadEmpty_data()
    {
        QTest::addColumn<QByteArray>("json");
        // One bad element spoils the whole file: no partial ring comes back, even though the first
        // object here is fine.
        QTest::newRow("second object without title")
            << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\"},{\"code\":\"b\",\"role\":\"\"}]");
        // The top level must be an array; an object wrapping the slots is refused.
        QTest::newRow("object with slots") << QByteArray("{\"slots\":[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\"}]}");
        QTest::newRow("not JSON") << QByteArray("korvela://enroll/X.Y");
        // title must be a string; unlike device, issued and mine, it may not be null.
        QTest::newRow("title null") << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":null}]");
        QTest::newRow("device a number") << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\",\"device\":5}]");
        QTest::newRow("issued a string") << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\",\"issued\":\"2001\"}]");
        // A number too large to give a date is refused as issued.
        QTest::newRow("issued out of range") << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\",\"issued\":1e300}]");
        QTest::newRow("mine a string") << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\",\"mine\":\"yes\"}]");
        QTest::newRow("element not an object") << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\"},\"b\"]");
        // JSON cut off before its closing bracket is refused.
        QTest::newRow("truncated") << QByteArray("[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\"}");
    }
    void unreadableFilesLoadEmpty()
    {
        QFETCH(QByteArray, json);
        TestHome home;
        home.writeData(QStringLiteral("network-keys.json"), json);
        // load() yields an empty ring for every row above.
        QVERIFY(Keyring::load().slotList.isEmpty());
        // Damaged, not empty: whoever would save over it can tell.
        QVERIFY(!Keyring::tryLoad());
    }

    // Nothing there, or nothing in it: an empty key ring, which a save may replace.
    void missingFileLoadsEmpty_data()
    {
        QTest::addColumn<bool>("emptyFile");
        QTest::newRow("missing") << false;
        QTest::newRow("empty") << true;
    }
    void missingFileLoadsEmpty()
    {
        QFETCH(bool, emptyFile);
        TestHome home;
        // Missing and empty are both tested; neither counts as damage.
        if (emptyFile)
            home.writeData(QStringLiteral("network-keys.json"), QByteArray());
        // tryLoad gives a value here, an empty ring, unlike the damaged rows where it gives
        // nothing.
        QCOMPARE(Keyring::tryLoad(), std::optional<Keyring>(Keyring{}));
        // Saving is allowed, writes an empty array, and sets nothing aside since there was nothing
        // to keep.
        QVERIFY(Keyring().save());
        QCOMPARE(fileBytes(Keyring::file()), QByteArray("[]"));
        QVERIFY(keptBeside(home).isEmpty());
    }

    // A damaged file is never saved over: it goes only when set aside, to the name that was
    // announced, every byte of it, owner-only, and never over an earlier one.
    void damagedFileIsOnlySetAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not a key ring") << "broken";
        QTest::newRow("no read permission") << "unreadable";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a symbolic link to a folder") << "link";
    }
    void damagedFileIsOnlySetAside()
    {
        QFETCH(QString, kind);
        // Under effective uid 0 the owner's missing read bit would not stop reading, so the row
        // would not test an unreadable file.
        if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
            QSKIP("root reads every file");
        TestHome home;
        // The second object lacks a title, so this file is damaged; its first code must survive in
        // the aside copy byte for byte.
        const QByteArray first = "[{\"code\":\"korvela://enroll/LOST\",\"role\":\"\",\"title\":\"x\"},{\"code\":\"b\"}]";
        const QString target = QDir(home.path()).filePath(QStringLiteral("elsewhere"));
        if (kind == QLatin1String("folder")) {
            // A folder stands at the key ring's own path.
            QDir().mkpath(Keyring::file());
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(target));
            // The link sits in a private data folder, so it is refused for what it leads to, a
            // folder, and not for where it sits.
            QVERIFY(makeFolderPrivate(home.locations().dataFolder));
            QVERIFY(QFile::link(target, Keyring::file()));
        } else {
            home.writeData(QStringLiteral("network-keys.json"), first);
            // Both modes let others read; the unreadable row also drops the owner's read bit.
            QFile::setPermissions(Keyring::file(), kind == QLatin1String("unreadable")
                                                      ? QFile::WriteOwner | QFile::ReadOther
                                                      : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        }
        // Every kind is damage, not an empty ring.
        QVERIFY(!Keyring::tryLoad());

        Keyring keyring;
        keyring.adopt({parsed(codeA, QStringLiteral("server"), QStringLiteral("office"))});
        // save refuses while the damaged entry is there, leaves it in place and sets nothing aside
        // by itself.
        QVERIFY(!keyring.save());
        QVERIFY(!Keyring::tryLoad());
        QVERIFY(keptBeside(home).isEmpty());

        // asideFile only names the next free aside path; setAside does the move, and save will not
        // write until it has.
        const QString aside = Keyring::asideFile();
        QCOMPARE(aside, Keyring::file() + QStringLiteral(".unreadable"));
        QVERIFY(Keyring::setAside(aside));
        // With the damaged entry moved away, save writes a new file at the key ring's path and
        // tryLoad reads it back.
        QVERIFY(keyring.save());
        QCOMPARE(Keyring::tryLoad(), std::optional<Keyring>(keyring));
        QCOMPARE(keptBeside(home), QStringList{QStringLiteral("network-keys.json.unreadable")});
        if (kind == QLatin1String("link")) {
            // setAside moves the link itself, not the folder it leads to.
            QVERIFY(QFileInfo(aside).isSymLink());
            QVERIFY(QDir(target).isEmpty()); // nothing written through
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QFileInfo(aside).isDir());
        } else {
            // The owner's read bit is given back so the unreadable row's copy can be read; every
            // kind of file copy must match the original bytes.
            QFile::setPermissions(aside, QFile::ReadOwner | QFile::WriteOwner);
            QCOMPARE(fileBytes(aside), first);
        }

        // Damaged again: the next name, and the earlier copy stays as it was.
        const QByteArray second = "{broken";
        home.writeData(QStringLiteral("network-keys.json"), second);
        QVERIFY(!keyring.save());
        // With .unreadable taken, the next announced name is .unreadable-2.
        QCOMPARE(Keyring::asideFile(), Keyring::file() + QStringLiteral(".unreadable-2"));
        QVERIFY(!Keyring::setAside(aside)); // never over the earlier copy
        QVERIFY(Keyring::setAside(Keyring::asideFile()));
        QCOMPARE(fileBytes(Keyring::file() + QStringLiteral(".unreadable-2")), second);
        // The second copy is owner-only too.
        QCOMPARE(fileMode(Keyring::file() + QStringLiteral(".unreadable-2")), 0600);
        QVERIFY(keyring.save());
        QCOMPARE(Keyring::load(), keyring);
    }

    // A link the user put in the private data folder is read, and saving writes the file
    // it leads to, so both stay one key ring. A link to someone else's file is refused as
    // damaged (it could feed codes in or read them out), and a link to nothing is no key ring.
    void linksInThePrivateFolder_data()
    {
        QTest::addColumn<QString>("to");
        QTest::newRow("a file of the user's") << "ours";
        QTest::newRow("someone else's file") << "theirs";
        QTest::newRow("nothing") << "nothing";
    }
    void linksInThePrivateFolder()
    {
        QFETCH(QString, to);
        // Giving a file to another owner needs uid 0, so the row is skipped otherwise.
        if (to == QLatin1String("theirs") && ::geteuid() != 0)
            QSKIP("only root can give a file to someone else");
        TestHome home;
        const QByteArray linked = "[{\"code\":\"korvela://enroll/LINKED\",\"role\":\"\",\"title\":\"x\"}]";
        // The target lies outside the data folder, in its own subfolder of the home.
        const QString target = QDir(home.path()).filePath(QStringLiteral("synced/keys.json"));
        QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
        if (to != QLatin1String("nothing")) {
            QFile out(target);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(linked);
            out.close();
            // Others may read the target, so reading through the link must narrow it.
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }
        if (to == QLatin1String("theirs"))
            QCOMPARE(::chown(QFile::encodeName(target).constData(), 65534, 65534), 0);
        // The data folder is made private first, then the link goes in under the key ring's name.
        QVERIFY(makeFolderPrivate(home.locations().dataFolder));
        QVERIFY(QFile::link(target, Keyring::file()));

        const std::optional<Keyring> read = Keyring::tryLoad();
        // A ring to try saving over whatever the link shows.
        Keyring more;
        more.adopt({parsed(codeA, QStringLiteral("server"), QStringLiteral("office"))});
        if (to == QLatin1String("ours")) {
            QVERIFY(read);
            QCOMPARE(read->slotList.value(0).code, QStringLiteral("korvela://enroll/LINKED"));
            // Reading through the link narrowed the target itself to 0600.
            QCOMPARE(fileMode(target), 0600);
            Keyring changed = *read;
            // adopt returns how many codes were new: codeA is not in the linked file, so 1.
            QCOMPARE(changed.adopt({parsed(codeA, QStringLiteral("server"), QStringLiteral("office"))}), 1);
            QVERIFY(changed.save());
            // The link stays a link after saving, and the target holds exactly encode()'s bytes at
            // mode 0600.
            QVERIFY(QFileInfo(Keyring::file()).isSymLink());
            QCOMPARE(Keyring::load(), changed);
            QCOMPARE(fileBytes(target), changed.encode());
            QCOMPARE(fileMode(target), 0600);
        } else if (to == QLatin1String("theirs")) {
            // Someone else's file counts as damage: tryLoad gives nothing, save refuses, and the
            // target keeps its bytes.
            QVERIFY(!read);
            QVERIFY(!more.save());
            QCOMPARE(fileBytes(target), linked);
        } else {
            // A link to nothing loads as an empty ring, so save may go ahead and load then returns
            // the new ring.
            QCOMPARE(read, std::optional<Keyring>(Keyring{}));
            QVERIFY(more.save());
            QCOMPARE(Keyring::load(), more);
        }
    }

    // A key ring left readable by others is read, and only its owner may read it afterwards.
    void wideFileIsMadePrivate()
    {
        TestHome home;
        home.writeData(QStringLiteral("network-keys.json"), "[{\"code\":\"a\",\"role\":\"\",\"title\":\"x\"}]");
        // Group and others can read the file before it is loaded.
        QFile::setPermissions(Keyring::file(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        // Loading still returns the slot and narrows the mode to 0600 as it does.
        QCOMPARE(Keyring::load().slotList.size(), 1);
        QCOMPARE(fileMode(Keyring::file()), 0600);
    }

    void adoptAddsOnlyNewCodes()
    {
        Keyring keyring;
        keyring.slotList.append(freeSlot(codeB, QStringLiteral("mac")));
        const QList<Enroll::Parsed> codes{parsed(codeA, QStringLiteral("server"), QStringLiteral("office")),
                                          parsed(codeB, QStringLiteral("mac"), QStringLiteral("mac")),
                                          parsed(codeC, QStringLiteral("iphone"), QStringLiteral("Анна"))};
        // codeB is already held, so only codeA and codeC count; new slots go after the existing
        // ones in input order, and the codeB slot keeps its own title rather than the parsed
        // hostname.
        QCOMPARE(keyring.adopt(codes), 2);
        QCOMPARE(keyring.slotList, (QList<Slot>{freeSlot(codeB, QStringLiteral("mac")),
                                             freeSlot(codeA, QStringLiteral("server"), QStringLiteral("office")),
                                             freeSlot(codeC, QStringLiteral("iphone"), QStringLiteral("Анна"))}));
        const Keyring before = keyring;
        // Adopting the same list again adds nothing and changes nothing.
        QCOMPARE(keyring.adopt(codes), 0);
        QCOMPARE(keyring, before);
    }

    void issueClaimRelease()
    {
        Keyring keyring;
        keyring.slotList = {freeSlot(codeA, QStringLiteral("iphone")), freeSlot(codeB, QStringLiteral("server"))};
        // before brackets the issue time, which comes from the current UTC clock.
        const QDateTime before = QDateTime::currentDateTimeUtc();

        // issue fills device and issued on a free slot and returns the slot as stored; mine stays
        // empty.
        const std::optional<Slot> issued = keyring.issue(codeA, QStringLiteral("iPhone Анны"));
        QVERIFY(issued);
        QCOMPARE(issued->device, std::optional<QString>(QStringLiteral("iPhone Анны")));
        QVERIFY(issued->issued && *issued->issued >= before && *issued->issued <= QDateTime::currentDateTimeUtc());
        QCOMPARE(issued->mine, std::nullopt);
        QCOMPARE(keyring.slotList.first(), *issued);

        // Issuing a code already issued, or one the ring lacks, returns nothing and leaves the
        // slot as it was.
        QCOMPARE(keyring.issue(codeA, QStringLiteral("other")), std::nullopt);
        QCOMPARE(keyring.issue(QStringLiteral("korvela://enroll/unknown"), QStringLiteral("other")), std::nullopt);
        QCOMPARE(keyring.slotList.first(), *issued);

        // claim sets device and mine true on an issued slot and keeps its issued time.
        keyring.claim(codeA, QStringLiteral("office-pc"));
        QCOMPARE(keyring.slotList.first().device, std::optional<QString>(QStringLiteral("office-pc")));
        QCOMPARE(keyring.slotList.first().mine, std::optional<bool>(true));
        QVERIFY(keyring.slotList.first().issued);

        // release empties device and issued but leaves mine as it was.
        keyring.release(codeA);
        QCOMPARE(keyring.slotList.first().device, std::nullopt);
        QCOMPARE(keyring.slotList.first().issued, std::nullopt);
        QCOMPARE(keyring.slotList.first().mine, std::optional<bool>(true));

        const Keyring unchanged = keyring;
        // claim and release on an unknown code change nothing.
        keyring.claim(QStringLiteral("korvela://enroll/unknown"), QStringLiteral("x"));
        keyring.release(QStringLiteral("korvela://enroll/unknown"));
        QCOMPARE(keyring, unchanged);
    }

    void freeAndTaken()
    {
        Keyring keyring;
        keyring.slotList = {takenSlot(codeA, QStringLiteral("iphone"), std::nullopt), freeSlot(codeB, QStringLiteral("mac")),
                         takenSlot(codeC, QStringLiteral("server"), true), freeSlot(QStringLiteral("d"), QString())};
        // free() and taken() keep ring order; a slot with device and issued set is taken whether
        // mine is empty or true.
        QCOMPARE(keyring.free(), (QList<Slot>{keyring.slotList[1], keyring.slotList[3]}));
        QCOMPARE(keyring.taken(), (QList<Slot>{keyring.slotList[0], keyring.slotList[2]}));
    }

    void forgetIssued()
    {
        Keyring keyring;
        keyring.slotList = {takenSlot(codeA, QStringLiteral("iphone"), std::nullopt),
                         takenSlot(codeB, QStringLiteral("server"), std::nullopt),
                         takenSlot(codeC, QStringLiteral("mac"), true), freeSlot(QStringLiteral("d"), QStringLiteral("ipad"))};
        const QList<Slot> kept = keyring.slotList.mid(1);
        // Only the first slot goes, issued with mine empty and the role iphone; the server slot
        // with mine empty, the mac slot with mine true and the free ipad slot stay. The return
        // value counts removed slots.
        QCOMPARE(keyring.forgetIssued(), 1);
        QCOMPARE(keyring.slotList, kept);

        Keyring notMine;
        notMine.slotList = {takenSlot(codeA, QStringLiteral("server"), false), freeSlot(codeB, QStringLiteral("server"))};
        // With mine false even a server slot is removed, while the free server slot stays.
        QCOMPARE(notMine.forgetIssued(), 1);
        QCOMPARE(notMine.slotList, QList<Slot>{freeSlot(codeB, QStringLiteral("server"))});
    }

    // Spent codes are remembered (as digests) across clearing the devices and saving, so an
    // old code file cannot bring them back as free; a file of today, without that memory,
    // still loads.
    void spentCodesStaySpent()
    {
        TestHome home;
        Keyring keyring;
        keyring.slotList = {takenSlot(codeA, QStringLiteral("iphone"), std::nullopt), freeSlot(codeB, QStringLiteral("server")),
                            freeSlot(codeC, QStringLiteral("ipad"))};
        // forgetIssued drops the issued codeA slot and spend drops the free codeB slot; both codes
        // join the spent record.
        QCOMPARE(keyring.forgetIssued(), 1);
        keyring.spend(codeB);
        QCOMPARE(keyring.slotList, QList<Slot>{freeSlot(codeC, QStringLiteral("ipad"))});
        QVERIFY(keyring.save());
        const QByteArray bytes = fileBytes(Keyring::file());
        QVERIFY(!bytes.contains("AAAA") && !bytes.contains("BBBB"));  // the secrets themselves are gone

        Keyring loaded = Keyring::load();
        // Equality includes the spent record, which the file carries.
        QCOMPARE(loaded, keyring);
        QVERIFY(loaded.isSpent(codeA) && loaded.isSpent(codeB) && !loaded.isSpent(codeC));
        // The reloaded record still knows codeA and codeB, so adopt refuses them and only codeD is
        // new.
        QCOMPARE(loaded.adopt({parsed(codeA, QStringLiteral("iphone"), QString()), parsed(codeB, QStringLiteral("server"), QString()),
                               parsed(codeD, QStringLiteral("mac"), QString())}),
                 1);
        QCOMPARE(loaded.slotList.last().code, codeD);
        loaded.spend(codeB);  // twice spent is spent once
        QCOMPARE(loaded.spent.size(), 2);

        // Today's files: a plain array of slots.
        QVERIFY(writeFileAtomically(Keyring::file(), "[{\"code\":\"a\",\"role\":\"\",\"title\":\"t\"}]", 0600));
        QCOMPARE(Keyring::load().slotList.size(), 1);
        QVERIFY(Keyring::load().spent.isEmpty());
    }

    // The key ring keeps exactly the codes a code file brought.
    void adoptsAParsedBundle()
    {
        TestHome home;
        // maker's public key is given to a KeyListOverride held for the whole test, while maker
        // signs the link parsed below.
        CodeMaker maker;
        KeyListOverride keys(QStringList{maker.publicKey()});
        QJsonObject payload = CodeMaker::payload();
        // The payload's device is server, and the slot is expected with server as both role and
        // title.
        payload.insert(QStringLiteral("device"), QStringLiteral("server"));
        const QString link = maker.link(payload);
        // parseBundle finds the link inside the surrounding text.
        const Enroll::Bundle bundle = Enroll::parseBundle(QStringLiteral("Код: ") + link + QStringLiteral(" для сервера"));
        Keyring keyring = Keyring::load();
        // One code comes out of the bundle, and it is new to the empty ring of the fresh home.
        QCOMPARE(keyring.adopt(bundle.codes), 1);
        QVERIFY(keyring.save());
        QCOMPARE(Keyring::load().slotList, QList<Slot>{freeSlot(link, QStringLiteral("server"), QStringLiteral("server"))});
        // Parsing the bare link again yields a code the saved ring already holds, so nothing is
        // adopted.
        QCOMPARE(Keyring::load().adopt(Enroll::parseBundle(link).codes), 0);
    }
};

KORVELA_TEST(KeyringTest)
#include "tst_keyring.moc"
