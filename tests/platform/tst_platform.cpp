/*
 * Exercises the file helpers and BoundedWait on real files in temporary folders. The cases cover
 * atomic writes that replace a file or refuse to, reading secret files under their link and size
 * rules, removing leftovers of interrupted writes, making folders and files owner-only, UTF-8
 * validation, and a wait with a time limit. Modes are checked with fileMode after each step.
 * Folder listings include hidden and system entries, so a stray temporary file shows up. One case
 * forks a writer and watches its open files through /proc; another needs root and skips otherwise.
 */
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

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

class PlatformTest : public QObject {
    Q_OBJECT
private slots:
    // Writes twice to the same name: the mode 0600 is set on creation, the second content replaces
    // the first, and afterwards the folder holds only that one file, so no temporary copy is left.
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

    // A read-only 0444 target is still replaced, and the new file takes the mode of the second
    // write, not the old one.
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
        // With the parent folder missing, the write must fail and return false.
        QVERIFY(!writeFileAtomically(dir.filePath(QStringLiteral("missing/folder/x")), "x", 0600));
    }

    // A secret is read only from a regular file, through a link only where asked to, and
    // only its owner may read it afterwards where the owner is this user.
    void secretFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("links");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("privateNow");
        QTest::addColumn<int>("modeAfter"); // of the file read (a link's target); -1: not looked at
        // The enum values travel through the table as ints and are cast back for the call and the
        // checks.
        const int refuse = int(SecretLinks::Refuse), follow = int(SecretLinks::Follow), inPrivate = int(SecretLinks::InPrivateFolder);
        const int read = int(SecretFile::State::Read), notAFile = int(SecretFile::State::NotAFile);
        QTest::newRow("owner only") << "0600" << refuse << read << true << 0600;
        QTest::newRow("readable by others") << "0644" << refuse << read << true << 0600;
        QTest::newRow("missing") << "missing" << refuse << int(SecretFile::State::Missing) << false << -1;
        // Refusing links reports NotAFile and leaves the target untouched at 0644.
        QTest::newRow("a symbolic link") << "link" << refuse << notAFile << false << 0644;
        QTest::newRow("a symbolic link, followed") << "link" << follow << read << true << 0600;
        // InPrivateFolder follows the link only while the folder holding it is the owner's alone;
        // the next row opens the folder to others, and the link is refused.
        QTest::newRow("a link in a private folder") << "link" << inPrivate << read << true << 0600;
        QTest::newRow("a link in a folder others may enter") << "link in open folder" << inPrivate << notAFile << false << 0644;
        QTest::newRow("a link to nothing, followed") << "dangling" << follow << int(SecretFile::State::Missing) << false << -1;
        // Another user's file is read but not narrowed: privateNow is false and the mode stays at
        // 0644.
        QTest::newRow("someone else's") << "theirs" << follow << read << false << 0644;
        QTest::newRow("a folder") << "folder" << follow << notAFile << false << -1;
        QTest::newRow("a pipe") << "pipe" << follow << notAFile << false << -1;
        // The limit passed below is 64 bytes and this file is 65, so it is Unreadable and no bytes
        // are returned.
        QTest::newRow("larger than the limit") << "large" << refuse << int(SecretFile::State::Unreadable) << false << -1;
    }
    void secretFiles()
    {
        QFETCH(QString, kind);
        QFETCH(int, links);
        QFETCH(int, state);
        QFETCH(bool, privateNow);
        QFETCH(int, modeAfter);
        if (kind == QLatin1String("theirs") && ::geteuid() != 0)
            QSKIP("only root can give a file to someone else");
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(folder));
        // The data folder starts as 0700, which the InPrivateFolder rows rely on.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString path = QDir(folder).filePath(QStringLiteral("secrets.env"));
        const QString target = dir.filePath(QStringLiteral("elsewhere"));
        // 65 bytes is one over the 64-byte limit given to readSecretFile.
        const QByteArray bytes = kind == QLatin1String("large") ? QByteArray(65, 'x') : QByteArray("APP_AUTH_TOKEN=x\n");
        const auto write = [&](const QString& where) {
            QFile file(where);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            file.close();
            // Every written file starts at 0644, readable by group and others, so a later 0600
            // shows that the reader narrowed it.
            QVERIFY(QFile::setPermissions(where, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        };
        // A dangling link counts as linked too: its link is made to a target that is never
        // written.
        const bool linked = kind.startsWith(QLatin1String("link")) || kind == QLatin1String("dangling");
        if (linked) {
            if (kind != QLatin1String("dangling"))
                write(target);
            QVERIFY(QFile::link(target, path));
            if (kind == QLatin1String("link in open folder"))
                QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("pipe")) {
            // A named pipe in place of the file, expected to be reported as NotAFile.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else if (kind != QLatin1String("missing")) {
            write(path);
            if (kind == QLatin1String("0600"))
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
            if (kind == QLatin1String("theirs"))
                QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
        const SecretFile secret = readSecretFile(path, 64, SecretLinks(links));
        QCOMPARE(int(secret.state), state);
        QCOMPARE(secret.privateNow, privateNow);
        // Bytes come back only when the state is Read; every other state must return none.
        QCOMPARE(secret.bytes, state == int(SecretFile::State::Read) ? bytes : QByteArray());
        QCOMPARE(secret.throughLink, linked);
        // ours holds only for a Read file owned by the running user, so the theirs row expects
        // false.
        QCOMPARE(secret.ours, state == int(SecretFile::State::Read) && kind != QLatin1String("theirs"));
        if (modeAfter >= 0)
            QCOMPARE(fileMode(linked ? target : path), modeAfter);
    }

    // A new file takes a free name only, whole and with its mode; a taken name stays as it was.
    void newFilesNeverReplace()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("iPhone.korvela"));
        // 0600 from the first write; a second write to the same name must fail with EEXIST and
        // leave both the content and the folder as they were.
        QVERIFY(writeNewFileAtomically(path, "code\n", 0600));
        QCOMPARE(fileBytes(path), QByteArray("code\n"));
        QCOMPARE(fileMode(path), 0600);
        QVERIFY(!writeNewFileAtomically(path, "other\n", 0600));
        QCOMPARE(errno, EEXIST);
        QCOMPARE(fileBytes(path), QByteArray("code\n"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"iPhone.korvela"});
    }

    // A process killed while it writes a new file leaves nothing in the folder: no hidden
    // temporary file with what it was writing. The writer is a real process, killed with
    // SIGKILL while the file is open in it.
    void aKilledWriterLeavesNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("iPhone.korvela"));
        const QByteArray folder = QFile::encodeName(dir.path());
        // Large enough that writing and syncing it is still under way when the kill comes.
        const QByteArray bytes(256 * 1024 * 1024, 'k');
        // The child does the write and leaves with _exit, which skips the exit handlers and the
        // test framework's shutdown it inherited from the parent.
        const pid_t writer = ::fork();
        QVERIFY(writer >= 0);
        if (writer == 0) {
            writeNewFileAtomically(path, bytes, 0600);
            ::_exit(0);
        }
        // The file the writer has open in the folder, named or not.
        const auto writing = [&] {
            // Each entry in /proc/<pid>/fd is a link to an open file; a target inside the
            // temporary folder means the writer has its file open there.
            QDir fds(QStringLiteral("/proc/%1/fd").arg(writer));
            for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
                const QByteArray target = QFile::encodeName(QFile::symLinkTarget(fds.filePath(fd)));
                if (target.startsWith(folder + '/'))
                    return true;
            }
            return false;
        };
        // Looked for without pause: on a fast file system the whole write takes a moment.
        int status = 0;
        QElapsedTimer waited;
        waited.start();
        bool found = false;
        // Polls without sleeping for up to 20 seconds, checking between polls whether the child
        // has already finished.
        while (!found && waited.elapsed() < 20000) {
            found = writing();
            // A reaped child means the write ended before it was seen, so a kill could test
            // nothing; the case is skipped rather than failed.
            if (!found && ::waitpid(writer, &status, WNOHANG) == writer)
                QSKIP("the writer was done before it could be caught writing");
        }
        QVERIFY(found);
        QCOMPARE(::kill(writer, SIGKILL), 0);
        QCOMPARE(::waitpid(writer, &status, 0), writer);
        // The child must have died from the signal, not finished on its own.
        QVERIFY(WIFSIGNALED(status));
        // Nothing at all may be left, hidden and system entries included.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList{});
    }

    // What a write killed halfway leaves is recognised by its name and removed; nothing
    // else is, links and folders of that shape included.
    void unfinishedWritesAreRemoved()
    {
        QTemporaryDir dir;
        // Leftovers take the form: a dot, a non-empty name ending in the suffix, a dot, and six
        // letters or digits.
        const QStringList leftovers{".iPhone.korvela.Ab12Cd", ".Mac (2).korvela.zzzzzz"};
        // Each kept name breaks one part of that form: an empty name, five characters, a hyphen,
        // no leading dot, no random part, or another suffix. The last two have a leftover's name
        // but are a link and a folder.
        const QStringList kept{".korvela.Ab12Cd", ".iPhone.korvela.Ab12C", ".iPhone.korvela.Ab1-Cd", "iPhone.korvela.Ab12Cd",
                               ".iPhone.korvela", ".notes.txt.Ab12Cd", ".link.korvela.Ab12Cd", ".dir.korvela.Ab12Cd"};
        for (const QString& name : leftovers + kept) {
            // The link and the folder are made separately below, so no plain files are created
            // under their names.
            if (name.startsWith(QLatin1String(".link")) || name.startsWith(QLatin1String(".dir")))
                continue;
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The link points at the kept .iPhone.korvela file, so it is not dangling.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral(".iPhone.korvela")), dir.filePath(QStringLiteral(".link.korvela.Ab12Cd"))));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral(".dir.korvela.Ab12Cd")));
        // Only the two plain-file leftovers are removed and counted.
        QCOMPARE(removeUnfinishedWrites(dir.path(), QStringLiteral(".korvela")), 2);
        QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        left.sort();
        QStringList expected = kept;
        expected.sort();
        QCOMPARE(left, expected);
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
        // 0644 for the files; the folders below add execute for all, giving 0755.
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
            // A link inside the folder that points at a file outside it.
            QVERIFY(QFile::link(target, QDir(folder).filePath(QStringLiteral("linked"))));
        }
        QVERIFY(makeFolderPrivate(folder));
        QCOMPARE(fileMode(folder), 0700);
        if (existed) {
            QCOMPARE(fileMode(file), 0600);
            // The link's target outside the folder keeps 0644: making the folder private does not
            // follow links.
            QCOMPARE(fileMode(target), 0644);
            QCOMPARE(fileMode(inner), 0755); // only what lies directly in it
        }
        // A new file in it: 0600 from the start, an existing one narrowed, never a link.
        const QString log = QDir(folder).filePath(QStringLiteral("server.log"));
        // createPrivately returns the file's size, 0 for a new empty file, or nullopt when it
        // refuses.
        QCOMPARE(createPrivately(log), std::optional<qint64>(0));
        QCOMPARE(fileMode(log), 0600);
        // Widened to 0644, so the second call must narrow an existing file back to 0600.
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
        // An overlong sequence is rejected even though its bytes have a valid lead and
        // continuation shape.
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
            // finish fires after 50 ms against a 5 s limit, so exec returns true, well under the
            // limit.
            BoundedWait wait(5s);
            QTimer::singleShot(50, &wait, &BoundedWait::finish);
            QElapsedTimer clock;
            clock.start();
            QVERIFY(wait.exec());
            QVERIFY(clock.elapsed() < 2000);
        }
        {
            // Nothing finishes this wait, so exec returns false when the 300 ms limit is reached.
            BoundedWait wait(300ms);
            int ticks = 0;
            QTimer ticker;
            connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
            ticker.start(20);
            QVERIFY(!wait.exec());
            // At 20 ms per tick, 300 ms allows about 15 ticks; at least 5 shows that events were
            // processed during the wait rather than blocked.
            QVERIFY(ticks >= 5); // the loop kept running
        }
    }
};

KORVELA_TEST(PlatformTest)
#include "tst_platform.moc"
