// Codes from the desktop, as whole roads: links and code files, the key ring they fill,
// the join through the tailscale doubles, and the mail that asks for a code.
#include "BuildSettings.h"
#include "enroll/EnrollFlow.h"
#include "enroll/Keyring.h"
#include "platform/ComputerName.h"
#include "platform/FileOpenEvents.h"
#include "platform/Waiting.h"
#include "support/CodeMaker.h"
#include "support/ScriptedDesktop.h"
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestHost.h"
#include "support/TestMain.h"
#include "tailnet/RemoteAccessFlow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QCoreApplication>

#include <sys/stat.h>

namespace {
using std::chrono::milliseconds;

// The allowed host from the build settings; the expected dialog texts insert it through arg().
const QString network = QString::fromLatin1(BuildSettings::coordinationHost);
// askTitle heads the join question; refusedTitle heads every alert that reports a refused code.
const QString askTitle = QStringLiteral("Подключить устройство?");
const QString refusedTitle = QStringLiteral("Подключение не выполнено");

// The enrollment flow with the remote-access flow it continues into after a join, wired
// as the app wires them, against the tailscale doubles.
struct Flow {
    // Members are built in declaration order and destroyed in reverse, so the doubles, the home
    // and the desktop outlive anything that uses them.
    TailscaleDouble tailscale;
    TestHome home;
    ScriptedDesktop desktop;
    CodeMaker maker;
    KeyListOverride keys{QStringList{maker.publicKey()}}; // after `maker`: it needs its key
    Waiting waiting;
    TestHost host;
    // The flows are held in unique_ptr so ~Flow can destroy them at a chosen moment; the 20 ms
    // poll interval keeps network waits short.
    std::unique_ptr<RemoteAccessFlow> remoteFlow =
        std::make_unique<RemoteAccessFlow>(desktop, waiting, host, RemoteAccessSettings{.networkPollInterval = milliseconds(20)});
    RemoteAccessFlow& remote = *remoteFlow;
    std::unique_ptr<EnrollFlow> enrollFlow = std::make_unique<EnrollFlow>(desktop, waiting, host);
    EnrollFlow& enroll = *enrollFlow;
    // Numbers the authkeys (k1, k2, …) so each code's verdict gets its own entry in the double's
    // control data.
    int serial = 0;

    Flow()
    {
        tailscale.useInstalledClient();
        // A successful join continues into remote access, which is why tests that join answer a
        // second dialog.
        connectEnrollmentToRemoteAccess(enroll, remote);
    }
    // No call of this case may reach the next case's doubles.
    ~Flow()
    {
        // Enrollment is destroyed first, then remote access, and only then is the double's queue
        // drained, so nothing can queue more work after the drain.
        enrollFlow.reset();
        remoteFlow.reset();
        TailscaleDouble::drainQueue();
    }
    // A signed code; its key is valid for the join unless told otherwise.
    QString code(const QJsonObject& fields = {}, const QString& verdict = QStringLiteral("valid"))
    {
        // With serial at 2, for example, the key becomes the build's preauth prefix followed by
        // "k3".
        QJsonObject payload = CodeMaker::payload();
        const QString key = QString::fromLatin1(BuildSettings::preauthKeyPrefix) + QStringLiteral("k%1").arg(++serial);
        payload.insert(QStringLiteral("authkey"), key);
        // Caller fields are inserted last and win over the defaults, authkey included.
        for (auto it = fields.begin(); it != fields.end(); ++it)
            payload.insert(it.key(), it.value());
        // Adds this key's verdict to the "keys" object of the double's control data, keeping the
        // verdicts registered by earlier calls.
        tailscale.changeControl([&](QJsonObject& control) {
            QJsonObject keys = control.value(QStringLiteral("keys")).toObject();
            keys.insert(key, verdict);
            control.insert(QStringLiteral("keys"), keys);
        });
        return maker.link(payload);
    }
    // Writes into the test home, replacing an earlier file with the same name, and returns its
    // path.
    QString file(const QString& text, const QString& name = QStringLiteral("codes.korvela"))
    {
        const QString path = QDir(home.path()).filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text.toUtf8());
        return path;
    }
    bool alerts(int n, int ms = 15000)
    {
        // Waits up to ms for at least n alerts, then requires exactly n, so an extra alert also
        // fails the check.
        return QTest::qWaitFor([&] { return desktop.alerts.size() >= n; }, ms) && desktop.alerts.size() == n;
    }
    // The key of each join, as the tool read it from its key file.
    QStringList joins() const
    {
        // Only the recorded calls that carry authKey count as joins.
        QStringList keys;
        for (const QJsonObject& call : tailscale.calls())
            if (call.contains(QLatin1String("authKey")))
                keys << call.value(QLatin1String("authKey")).toString();
        return keys;
    }
};
} // namespace

class FlowTest : public QObject {
    Q_OBJECT
private slots:
    void linkAsksNamingDeviceAndNetwork_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("text");
        QTest::newRow("hostname and host") << QJsonObject{{"hostname", "office-mac"}, {"device", "server"}}
                                           << QStringLiteral("Устройство «office-mac» будет подключено к сети %1.").arg(network);
        QTest::newRow("device only") << QJsonObject{{"device", "server"}}
                                     << QStringLiteral("Устройство «server» будет подключено к сети %1.").arg(network);
        QTest::newRow("no names") << QJsonObject{}
                                  << QStringLiteral("Устройство «это устройство» будет подключено к сети %1.").arg(network);
    }
    void linkAsksNamingDeviceAndNetwork()
    {
        QFETCH(QJsonObject, fields);
        QFETCH(QString, text);
        Flow f;
        f.desktop.answer(QStringLiteral("Отмена"));
        // The second link is malformed, yet it must raise no alert of its own, because only the
        // first link is handled.
        f.enroll.application({QUrl(f.code(fields)), QUrl(QStringLiteral("korvela://enroll/second.link"))});
        QVERIFY(f.alerts(1));
        QCOMPARE(f.desktop.alerts[0].title, askTitle);
        // The quoted name is the hostname, else the device, else a placeholder, followed by a
        // fixed second paragraph.
        QCOMPARE(f.desktop.alerts[0].text, text + QStringLiteral("\n\nПосле подключения Korvela станет доступна с других ваших устройств в этой сети."));
        QCOMPARE(f.desktop.alerts[0].buttons, (QStringList{"Подключить", "Отмена"}));
        QVERIFY(f.joins().isEmpty()); // cancelled: nothing happens, the second link is not handled
    }

    void linkJoinsAndWaitsForTheNetwork()
    {
        Flow f;
        // Answers are used in order: the first for the join question, the second for the
        // remote-access question.
        f.desktop.answer(QStringLiteral("Подключить"));
        f.desktop.answer(QStringLiteral("Отмена")); // "Открыть удалённый доступ?"
        const QString link = f.code({{"hostname", "office-mac"}});
        f.enroll.application({QUrl(link)});
        // Checked right after application returns, so the status line and the waiting text are
        // already set by then.
        QCOMPARE(f.host.statusLines, QStringList{QStringLiteral("Подключаюсь к сети…")});
        QCOMPARE(f.waiting.text(), QStringLiteral("Подключаю устройство «office-mac» к сети %1…").arg(network));
        QVERIFY(f.alerts(2));
        QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Открыть удалённый доступ?"));
        QCOMPARE(f.joins().size(), 1);
        QVERIFY(!f.waiting.visible());
        QVERIFY(Keyring::load().slotList.isEmpty()); // a link alone fills no key ring
    }

    void refusedCodes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("garbage link") << "garbage" << "Неверный код";
        QTest::newRow("expired") << "expired" << "Срок кода истёк — запросите новый";
        QTest::newRow("used key at the join") << "used" << "Код уже использован — запросите новый";
    }
    void refusedCodes()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        Flow f;
        f.desktop.answer(QStringLiteral("Подключить"));
        // A garbage or expired link is refused before any question; a used key passes parsing, is
        // asked about, and fails at the join.
        if (kind == QLatin1String("garbage"))
            f.enroll.application({QUrl(QStringLiteral("korvela://enroll/nonsense"))});
        else if (kind == QLatin1String("expired"))
            f.enroll.application({QUrl(f.code({{"expires", "2001-01-01T00:00:00Z"}}))});
        else
            f.enroll.application({QUrl(f.code({}, QStringLiteral("used")))});
        // Only the used case reaches the join question, so it sees two alerts, the last being the
        // refusal.
        QVERIFY(f.alerts(kind == QLatin1String("used") ? 2 : 1));
        QCOMPARE(f.desktop.alerts.last().title, refusedTitle);
        QCOMPARE(f.desktop.alerts.last().text, message);
        QVERIFY(!f.waiting.visible());
    }

    void oneCodeFileAdoptsAndAsksEachTime()
    {
        Flow f;
        // A Mac device file: the code line, then the "server:" and "token:" lines.
        const QString code = f.code({{"hostname", "anna-mac"}, {"device", "mac"}});
        // The lines after the code are not links, so this is a one-code file.
        const QString path = f.file(code + QStringLiteral("\nserver: http://office.tail0000.ts.net\ntoken: abc\n"));
        // Opened and cancelled twice: each time the question appears, and the code must not be
        // stored twice.
        for (int round = 0; round < 2; ++round) {
            f.desktop.answer(QStringLiteral("Отмена"));
            QVERIFY(f.enroll.applicationOpenFile(path));
            QVERIFY(f.alerts(round + 1));
            QCOMPARE(f.desktop.alerts.last().title, askTitle);
        }
        // The single code sits in the ring as a free slot even though no join was accepted.
        const Keyring ring = Keyring::load();
        QCOMPARE(ring.slotList.size(), 1);
        QCOMPARE(ring.free().size(), 1);

        // The third opening accepts the join and declines remote access.
        f.desktop.answer(QStringLiteral("Подключить"));
        f.desktop.answer(QStringLiteral("Отмена"));
        f.enroll.applicationOpenFile(path);
        QVERIFY(f.alerts(4));
        QCOMPARE(f.desktop.alerts[3].title, QStringLiteral("Открыть удалённый доступ?"));
        QCOMPARE(Keyring::load().free().size(), 1); // its slot stays free after the join
    }

    void serverFileClaimsItsSlotAndKeepsThePhones()
    {
        Flow f;
        QStringList lines{QStringLiteral("Коды Korvela для отдела")};
        lines << f.code({{"hostname", "iphone-anna"}, {"device", "iPhone"}});
        lines << f.code({{"hostname", "office"}, {"device", "server"}});
        lines << f.code({{"hostname", "ipad-anna"}, {"device", "iPad"}});
        lines << f.code({{"hostname", "iphone-oleg"}, {"device", "iPhone"}});
        lines << f.code({{"hostname", "old"}, {"expires", "2001-01-01T00:00:00Z"}});
        // CR LF breaks, joining a header line, four device codes and one expired code.
        const QString path = f.file(lines.join(QStringLiteral("\r\n")));
        f.desktop.answer(QStringLiteral("Подключить"));
        f.desktop.answer(QStringLiteral("Отмена"));
        f.enroll.application({QUrl::fromLocalFile(path)});
        QVERIFY(f.alerts(2));
        QCOMPARE(f.desktop.alerts[0].title, QStringLiteral("Подключить этот компьютер к сети?"));
        // The server code is chosen for this computer; the other titles are listed in file order,
        // and the expired code is counted as one refused line with its message.
        QCOMPARE(f.desktop.alerts[0].text,
                 QStringLiteral("Этот компьютер будет подключён как «office» к сети %1.\n\nКоды для остальных устройств "
                                "(iphone-anna, ipad-anna, iphone-oleg) сохранятся здесь. Файл больше не понадобится: выберите "
                                "«Добавить устройство…», и код для телефона появится на экране.\n\nСтрок в файле не принято: "
                                "1 — Срок кода истёк — запросите новый.").arg(network));
        QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Открыть удалённый доступ?"));

        const Keyring ring = Keyring::load();
        // Four valid codes: office is taken and marked as this computer's own, the three phones
        // and tablets stay free.
        QCOMPARE(ring.free().size(), 3);
        QCOMPARE(ring.taken().size(), 1);
        QCOMPARE(ring.taken()[0].title, QStringLiteral("office"));
        QCOMPARE(ring.taken()[0].mine, std::optional<bool>(true));

        // Again: nothing new.
        f.enroll.applicationOpenFile(path);
        // All codes are already known, so the alert changes and reports the three free keys; no
        // join question is asked.
        QVERIFY(f.alerts(3));
        QCOMPARE(f.desktop.alerts[2].title, QStringLiteral("Новых кодов в файле нет"));
        QCOMPARE(f.desktop.alerts[2].text, QStringLiteral("Все коды из этого файла уже приняты раньше. Свободных ключей сети: 3 — выдать их можно через «Устройства…»."));
    }

    // Codes another file brought in while the join question was open stay in the key ring.
    void codesAddedDuringTheQuestionStay()
    {
        Flow f;
        const QString office = f.code({{"hostname", "office"}, {"device", "server"}});
        const QString path = f.file(office + QLatin1Char('\n') + f.code({{"hostname", "phone"}, {"device", "iPhone"}}));
        const QString later = f.code({{"hostname", "tablet"}, {"device", "iPad"}});
        // The callback runs while the join question is open and saves a ring with one more slot;
        // the test fails if that slot is lost by the later save.
        f.desktop.answer({QStringLiteral("Подключить"), -1, {}, [&] {
                              Keyring now = Keyring::load();
                              now.slotList.append({later, QStringLiteral("ipad"), QStringLiteral("tablet"), {}, {}, {}});
                              QVERIFY(now.save());
                          }});
        f.desktop.answer(QStringLiteral("Отмена"));
        f.enroll.applicationOpenFile(path);
        QVERIFY(f.alerts(2));
        QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Открыть удалённый доступ?"));
        // The ring must hold office taken plus phone and the later tablet free.
        const Keyring ring = Keyring::load();
        QCOMPARE(ring.taken().size(), 1);
        QCOMPARE(ring.taken()[0].title, QStringLiteral("office"));
        QCOMPARE(ring.free().size(), 2);
        QVERIFY(std::any_of(ring.slotList.cbegin(), ring.slotList.cend(), [&](const Keyring::Slot& s) { return s.code == later; }));
    }

    // A code the network refused is spent: its slot goes, and the file cannot offer it again.
    void refusedCodeIsSpent()
    {
        Flow f;
        // The double will refuse this key at the join.
        const QString office = f.code({{"hostname", "office"}, {"device", "server"}}, QStringLiteral("used"));
        const QString path = f.file(office + QLatin1Char('\n') + f.code({{"hostname", "phone"}, {"device", "iPhone"}}));
        f.desktop.answer(QStringLiteral("Подключить"));
        // Only one answer is queued, because the refusal ends the flow without a remote-access
        // question.
        f.enroll.openFile(path);
        QVERIFY(f.alerts(2));
        QCOMPARE(f.desktop.alerts[1].title, refusedTitle);
        QCOMPARE(f.desktop.alerts[1].text, QStringLiteral("Код уже использован — запросите новый"));
        QVERIFY(!f.waiting.visible());
        // Polled, since the spent mark may be written after the alert is shown.
        QTRY_VERIFY(Keyring::load().isSpent(office));
        const Keyring ring = Keyring::load();
        QVERIFY(ring.taken().isEmpty());
        QCOMPARE(ring.free().size(), 1);
        QCOMPARE(ring.free()[0].title, QStringLiteral("phone"));

        // phone is still free but already known, so the file brings nothing new and no second join
        // starts.
        f.enroll.openFile(path);
        QVERIFY(f.alerts(3));
        QCOMPARE(f.desktop.alerts[2].title, QStringLiteral("Новых кодов в файле нет"));
        QCOMPARE(f.joins().size(), 1);
    }

    // A one-code file whose code the network refused says so when it is opened again,
    // and tries no second join.
    void refusedOneCodeFileReopened()
    {
        Flow f;
        // A file holding only one code, refused by the network at its join.
        const QString path = f.file(f.code({{"hostname", "office"}}, QStringLiteral("used")));
        f.desktop.answer(QStringLiteral("Подключить"));
        f.enroll.openFile(path);
        QVERIFY(f.alerts(2));
        QCOMPARE(f.desktop.alerts[1].text, QStringLiteral("Код уже использован — запросите новый"));
        // Exactly one code, this one, is recorded as spent.
        QTRY_VERIFY(Keyring::load().spent.size() == 1);

        // Reopening gives a message specific to a spent code from this file instead of the join
        // question.
        f.enroll.openFile(path);
        QVERIFY(f.alerts(3));
        QCOMPARE(f.desktop.alerts[2].title, refusedTitle);
        QCOMPARE(f.desktop.alerts[2].text, QStringLiteral("Код из этого файла больше не действует — запросите новый"));
        QCOMPARE(f.joins().size(), 1);
    }

    // Of several files and links handed over at once only the first is handled.
    void handOverTakesTheFirstOnly_data()
    {
        QTest::addColumn<QString>("first");  // "file" or "link"
        QTest::addColumn<QString>("second");
        QTest::newRow("two files") << "file" << "file";
        QTest::newRow("a file, then a link") << "file" << "link";
        QTest::newRow("a link, then a file") << "link" << "file";
        QTest::newRow("two links") << "link" << "link";
    }
    void handOverTakesTheFirstOnly()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        Flow f;
        // Builds either a bare link or a file holding a link, named after the host.
        const auto item = [&f](const QString& kind, const QString& host) {
            const QString link = f.code({{"hostname", host}});
            return kind == QLatin1String("file") ? f.file(link, host + QStringLiteral(".korvela")) : link;
        };
        // Two cancels are queued so that a wrongly handled second item would still get its answer
        // and show up as a second alert.
        for (int i = 0; i < 2; ++i)
            f.desktop.answer(QStringLiteral("Отмена"));
        f.enroll.handOver({item(first, QStringLiteral("first")), item(second, QStringLiteral("second"))});
        QVERIFY(f.alerts(1));
        // Whatever was read or asked meanwhile has reached the main thread.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(f.desktop.alerts.size(), 1);
        QVERIFY(f.desktop.alerts[0].text.startsWith(QStringLiteral("Устройство «first»")));
    }

    // What the desktop opens with the running app arrives as file-open events to the
    // application object (the Finder on the Mac) and takes the road of a second start's
    // hand-over: of what came together, the first only.
    void fileOpenEventsReachEnrollment_data()
    {
        QTest::addColumn<QStringList>("kinds"); // "file" or "link", in the order they come
        QTest::newRow("a code file") << QStringList{"file"};
        QTest::newRow("a link") << QStringList{"link"};
        QTest::newRow("two files opened together") << QStringList{"file", "file"};
        QTest::newRow("a link, then a file") << QStringList{"link", "file"};
    }
    void fileOpenEventsReachEnrollment()
    {
        QFETCH(QStringList, kinds);
        Flow f;
        FileOpenEvents events;
        // Each delivered file-open event is forwarded to handOver, the same entry point as a
        // second start.
        connect(&events, &FileOpenEvents::received, &f.enroll, &EnrollFlow::handOver);
        int n = 0;
        for (const QString& kind : kinds) {
            const QString host = QStringLiteral("device%1").arg(++n);
            const QString link = f.code({{"hostname", host}});
            f.desktop.answer(QStringLiteral("Отмена"));
            // Posted rather than sent, so all items are waiting in the queue when alerts() lets
            // events run.
            QCoreApplication::postEvent(qApp, kind == QLatin1String("file")
                                                  ? new QFileOpenEvent(f.file(link, host + QStringLiteral(".korvela")))
                                                  : new QFileOpenEvent(QUrl(link)));
        }
        QVERIFY(f.alerts(1));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(f.desktop.alerts.size(), 1);
        QCOMPARE(f.desktop.alerts[0].title, askTitle);
        QVERIFY(f.desktop.alerts[0].text.startsWith(QStringLiteral("Устройство «device1»")));
    }

    // Once the app quits, links and files still handed over open nothing (a dialog would
    // hold the quit).
    void handOverWhileQuittingOpensNothing()
    {
        Flow f;
        // After shutDown, neither a link nor a file handed over may show a dialog.
        f.enroll.shutDown();
        f.enroll.handOver({f.code({{"hostname", "late"}})});
        f.enroll.handOver({f.file(f.code({{"hostname", "later"}}))});
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QVERIFY(f.desktop.alerts.isEmpty());
    }

    // A join that ends after the app began to quit: the key ring still learns the verdict,
    // the user sees nothing more.
    void verdictAfterShutDownIsKeptSilently()
    {
        Flow f;
        const QString office = f.code({{"hostname", "office"}, {"device", "server"}}, QStringLiteral("used"));
        Keyring keyring = Keyring::load();
        // Both codes are adopted and saved first, so the verdict has a slot to mark.
        keyring.adopt(Enroll::parseBundle(office + QLatin1Char('\n') + f.code({{"hostname", "phone"}, {"device", "iPhone"}})).codes);
        QVERIFY(keyring.save());
        // The join starts and shutDown follows at once, before the double answers.
        f.enroll.enroll(office, keyring, true);
        f.enroll.shutDown();
        // A longer timeout than the default, since the verdict arrives through the double after
        // shutdown.
        QTRY_VERIFY_WITH_TIMEOUT(Keyring::load().isSpent(office), 20000);
        QVERIFY(TailscaleDouble::drainQueue());
        QVERIFY(f.desktop.alerts.isEmpty());
        QCOMPARE(f.joins().size(), 1);
        QCOMPARE(f.host.refreshes, 0);
    }

    // A join that ended without a verdict on the code (here: the client refused the desktop
    // user) gives the claim back, and the same file can be used again.
    void joinWithoutVerdictGivesTheClaimBack()
    {
        Flow f;
        // The double refuses the desktop user the operator right, so the join ends without a
        // verdict on the code.
        f.tailscale.set(QStringLiteral("operator"), false);
        const QString path = f.file(f.code({{"hostname", "office"}, {"device", "server"}}) + QLatin1Char('\n')
                                    + f.code({{"hostname", "phone"}, {"device", "iPhone"}}));
        f.desktop.answer(QStringLiteral("Подключить"));
        // The second answer closes the alert about missing rights.
        f.desktop.answer(QStringLiteral("Понятно"));
        f.enroll.openFile(path);
        QVERIFY(f.alerts(2));
        QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Нет прав на управление частной сетью"));
        // The office claim is returned: both codes are free again and nothing is taken.
        QTRY_COMPARE(Keyring::load().free().size(), 2);
        QVERIFY(Keyring::load().taken().isEmpty());

        // With the right restored, the same file leads to the join question and then to remote
        // access.
        f.tailscale.set(QStringLiteral("operator"), true);
        f.desktop.answer(QStringLiteral("Подключить"));
        f.desktop.answer(QStringLiteral("Отмена")); // "Открыть удалённый доступ?"
        f.enroll.openFile(path);
        QVERIFY(f.alerts(4));
        QCOMPARE(f.desktop.alerts[2].title, QStringLiteral("Подключить этот компьютер к сети?"));
        QCOMPARE(f.desktop.alerts[3].title, QStringLiteral("Открыть удалённый доступ?"));
        // Two joins in total: the one refused for rights and this one.
        QCOMPARE(f.joins().size(), 2);
        QCOMPARE(Keyring::load().taken().size(), 1);
    }

    // Codes that could not be kept are never announced as kept: the user keeps the file.
    void keyRingThatCannotBeWritten()
    {
        Flow f;
        const QString path = f.file(f.code({{"hostname", "office"}, {"device", "server"}}) + QLatin1Char('\n')
                                    + f.code({{"hostname", "phone"}, {"device", "iPhone"}}));
        // A file where the data folder should be.
        QDir().mkpath(QFileInfo(f.home.locations().dataFolder).absolutePath());
        QFile blocker(f.home.locations().dataFolder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        f.enroll.openFile(path);
        QVERIFY(f.alerts(1));
        QCOMPARE(f.desktop.alerts[0].title, QStringLiteral("Коды не сохранены"));
        QVERIFY(f.desktop.alerts[0].text.contains(QStringLiteral("Не удаляйте файл кода")));
        QVERIFY(!f.waiting.visible());
        // The blocking file is still in place: the flow did not replace it.
        QVERIFY(QFileInfo(f.home.locations().dataFolder).isFile());
    }

    // A damaged key ring is named as such and replaced only when the user agrees, who is
    // told where the old file goes; declined, nothing changes and nobody joins.
    void damagedKeyRingIsReplacedOnlyWithConsent_data()
    {
        QTest::addColumn<bool>("agree");
        QTest::newRow("declined") << false;
        QTest::newRow("agreed") << true;
    }
    void damagedKeyRingIsReplacedOnlyWithConsent()
    {
        QFETCH(bool, agree);
        Flow f;
        const QString path = f.file(f.code({{"hostname", "office"}, {"device", "server"}}) + QLatin1Char('\n')
                                    + f.code({{"hostname", "phone"}, {"device", "iPhone"}}));
        // A JSON array cut off in the middle of an object, so the ring cannot be parsed.
        const QByteArray damaged = "[{\"code\":\"korvela://enroll/OLD.old\",\"role\":\"iphone\",\"title\":\"x\"},{\"code\":";
        f.home.writeData(QStringLiteral("network-keys.json"), damaged);
        // The first answer is for the damaged-ring alert; the second cancels the join question if
        // it is reached.
        f.desktop.answer(agree ? QStringLiteral("Завести новый список") : QStringLiteral("Отмена"));
        f.desktop.answer(QStringLiteral("Отмена")); // "Подключить этот компьютер к сети?"
        f.enroll.openFile(path);
        QVERIFY(f.alerts(agree ? 2 : 1));
        QCOMPARE(f.desktop.alerts[0].title, QStringLiteral("Список ключей сети повреждён"));
        QCOMPARE(f.desktop.alerts[0].text,
                 QStringLiteral("Файл со списком ключей сети (network-keys.json в папке с данными) не читается: он повреждён или недоступен. "
                                "Коды, которые в нём хранились, сейчас не видны; сам файл не тронут.\n\nЕсли продолжить, коды из "
                                "открытого файла сохранятся в новый список, а старый файл останется в той же папке под именем "
                                "«network-keys.json.unreadable»: из него ещё можно будет восстановить коды."));
        QCOMPARE(f.desktop.alerts[0].buttons, (QStringList{"Завести новый список", "Отмена"}));
        // Index 1 is the cancel button, the one taken when the alert is dismissed.
        QCOMPARE(f.desktop.alerts[0].dismissButton, 1);
        const QString aside = Keyring::file() + QStringLiteral(".unreadable");
        // Agreed, the damaged bytes are moved unchanged beside the ring under the .unreadable
        // name; declined, they stay in the ring file.
        QFile old(agree ? aside : Keyring::file());
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), damaged);
        QCOMPARE(QFileInfo::exists(aside), agree);
        if (agree) {
            QCOMPARE(f.desktop.alerts[1].title, QStringLiteral("Подключить этот компьютер к сети?"));
            // value_or gives an empty ring if loading fails, so the count check fails instead of
            // the test stopping.
            QCOMPARE(Keyring::tryLoad().value_or(Keyring{}).free().size(), 2);
        }
        // No join either way: declined stops at the first alert, agreed stops at the cancelled
        // join question.
        QVERIFY(f.joins().isEmpty());
    }

    // The key ring damaged while the join question was open: the join does not start, and
    // the user hears why.
    void joinWithADamagedKeyRing()
    {
        Flow f;
        const QString path = f.file(f.code({{"hostname", "office"}, {"device", "server"}}) + QLatin1Char('\n')
                                    + f.code({{"hostname", "phone"}, {"device", "iPhone"}}));
        // The callback breaks the ring file while the question is open, after the codes were read.
        f.desktop.answer({QStringLiteral("Подключить"), -1, {}, [&] {
                              f.home.writeData(QStringLiteral("network-keys.json"), "{broken");
                          }});
        f.enroll.openFile(path);
        QVERIFY(f.alerts(2));
        QCOMPARE(f.desktop.alerts[1].title, refusedTitle);
        QVERIFY2(f.desktop.alerts[1].text.startsWith(QStringLiteral("Файл со списком ключей сети (network-keys.json в папке с данными) не читается")),
                 qPrintable(f.desktop.alerts[1].text));
        QVERIFY(f.desktop.alerts[1].text.contains(QStringLiteral("подключение не начато")));
        // No status line was shown, so the join never began.
        QVERIFY(f.host.statusLines.isEmpty());
        QVERIFY(f.joins().isEmpty());
        // The broken ring is left as it is rather than overwritten.
        QVERIFY(!Keyring::tryLoad());
    }

    void unusableFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // The prefix followed by bytes that are not valid UTF-8.
        QTest::newRow("not UTF-8") << QByteArray("korvela://enroll/\xff\xfe") << "Файл не прочитался" << "Проверьте, что это файл кода подключения.";
        QTest::newRow("no code links") << QByteArray("Привет!\nЗдесь нет кодов.\n") << "Подключение не выполнено" << "Неверный код";
        // The first refusal speaks: a signature no key accepts, then a malformed link.
        QTest::newRow("only refused codes") << QByteArray("korvela://enroll/abc.def\nkorvela://enroll/x\n") << "Подключение не выполнено" << "Код не от Korvela";
        // One byte over 2 MiB, all newlines: the size alone decides, whatever the content.
        QTest::newRow("too large") << QByteArray(2 * 1024 * 1024 + 1, '\n') << "Файл слишком большой"
                                   << "Файл кода подключения занимает несколько килобайт, а этот больше 2 МБ. Проверьте, что выбран нужный файл.";
    }
    void unusableFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Flow f;
        const QString path = QDir(f.home.path()).filePath(QStringLiteral("x.korvela"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        f.enroll.applicationOpenFile(path);
        QVERIFY(f.alerts(1));
        QCOMPARE(f.desktop.alerts[0].title, title);
        QCOMPARE(f.desktop.alerts[0].text, text);
        // None of the unusable files adds anything to the ring.
        QVERIFY(Keyring::load().slotList.isEmpty());

        // Neither a missing file nor a pipe (whose reading would wait for a writer for
        // ever) is a code file.
        const QString pipe = QDir(f.home.path()).filePath(QStringLiteral("pipe.korvela"));
        // A named pipe with mode 0600 in the test home.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        const QStringList others{QDir(f.home.path()).filePath(QStringLiteral("missing.korvela")), pipe};
        // The missing file and the pipe each add one alert, at indexes 1 and 2, both with the
        // unread-file title.
        for (int i = 0; i < others.size(); ++i) {
            f.enroll.applicationOpenFile(others[i]);
            QVERIFY(f.alerts(2 + i));
            QCOMPARE(f.desktop.alerts[1 + i].title, QStringLiteral("Файл не прочитался"));
        }
    }

    void openPanel()
    {
        Flow f;
        // nextFile is still unset, so the panel counts as cancelled and no alert follows.
        f.enroll.openEnrollFile(); // cancelled
        QCOMPARE(f.desktop.panels.size(), 1);
        QCOMPARE(f.desktop.panels[0].message, QStringLiteral("Выберите файл кода подключения"));
        QCOMPARE(f.desktop.panels[0].confirmButton, QStringLiteral("Подключить"));
        QVERIFY(f.desktop.panels[0].nameFilters.contains(QStringLiteral("*.korvela")));
        QVERIFY(f.desktop.alerts.isEmpty());
        // Now the panel returns this file and the flow goes on to the join question.
        f.desktop.nextFile = f.file(f.code({{"hostname", "solo"}}));
        f.desktop.answer(QStringLiteral("Отмена"));
        f.enroll.openEnrollFile();
        QVERIFY(f.alerts(1));
        QCOMPARE(f.desktop.alerts[0].title, askTitle);
    }

    // The mail link, read back by a real URL decoder.
    void requestCodeMail()
    {
        Flow f;
        // The mail link is opened through the scripted desktop, which records it.
        f.enroll.requestCode();
        QCOMPARE(f.desktop.opened.size(), 1);
        const QUrl mail = f.desktop.opened[0];
        QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
        QProcess python;
        // A Python script decodes the link; strict_parsing makes a malformed query fail, and the
        // address, subject and body are printed separated by NUL.
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys, urllib.parse as u\n"
                                     "p = u.urlsplit(sys.argv[1]); q = u.parse_qs(p.query, strict_parsing=True)\n"
                                     "sys.stdout.buffer.write((p.path + '\\0' + q['subject'][0] + '\\0' + q['body'][0]).encode())\n"),
                      QString::fromLatin1(mail.toEncoded())});
        QVERIFY(python.waitForFinished(10000));
        // NUL cannot appear in the decoded fields, so splitting on it yields exactly three parts.
        const QStringList parts = QString::fromUtf8(python.readAllStandardOutput()).split(QChar(0));
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts[0], f.home.locations().supportEmail);
        QCOMPARE(parts[1], QStringLiteral("Код подключения для Korvela"));
        // An empty computer name is replaced by a fixed word in the expected body.
        QString computer = userVisibleComputerName();
        if (computer.isEmpty())
            computer = QStringLiteral("компьютер");
        QCOMPARE(parts[2], QStringLiteral("Здравствуйте!\n\nПрошу выдать код подключения для компьютера «%1».\n\n(отправлено из программы «Korvela Server»)").arg(computer));
    }

    void computerName_data()
    {
        QTest::addColumn<QByteArray>("machineInfo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pretty name") << QByteArray("PRETTY_HOSTNAME=\"Ноутбук Анны\"\nCHASSIS=laptop\n") << "Ноутбук Анны";
        // A backslash-escaped quote inside the quoted value is read as a plain quote.
        QTest::newRow("escaped quote") << QByteArray("PRETTY_HOSTNAME=\"Anna\\'s Mac\"\n") << "Anna's Mac";
        QTest::newRow("empty pretty name") << QByteArray("PRETTY_HOSTNAME=\n") << "";
    }
    void computerName()
    {
        QFETCH(QByteArray, machineInfo);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("machine-info"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(machineInfo);
        f.close();
        // A host name of "localhost" counts as no name; with an empty pretty name the result falls
        // back to this host value.
        const QString host = QSysInfo::machineHostName() == QLatin1String("localhost") ? QString() : QSysInfo::machineHostName();
        QCOMPARE(userVisibleComputerName(path), expected.isEmpty() ? host : expected);
    }
};

KORVELA_TEST(FlowTest)
#include "tst_flow.moc"
