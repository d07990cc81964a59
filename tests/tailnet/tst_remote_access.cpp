#include "BuildSettings.h"
#include "enroll/EnrollFlow.h"
#include "platform/PlatformProfile.h"
#include "platform/Waiting.h"
#include "support/CodeMaker.h"
#include "support/ScriptedDesktop.h"
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "support/TestHost.h"
#include "support/TestMain.h"
#include "tailnet/RemoteAccessFlow.h"

#include <QFile>
#include <QJsonArray>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>

namespace {
using std::chrono::milliseconds;

const QString chooseTitle = QStringLiteral("Удалённый доступ");
const QString chooseText = QStringLiteral("Сервер доступен только на этом компьютере и не принимает внешних подключений. Это исключает обращение к архиву переписки из интернета.\n\nДля работы с других устройств — компьютера, ноутбука или телефона — они объединяются в частную сеть. Открытые наружу порты при этом не создаются.\n\nВыберите способ подключения.");
const QStringList chooseButtons{"Войти своей учётной записью", "Открыть файл кода…", "Свой сервер", "Отмена"};
const QString publishedPlain = QStringLiteral("\n\nЭто адрес сервера в частной сети. Подключение телефона или ноутбука выполняется отдельно через пункт «Устройства…»: там выдаются и одноразовый вход в сеть, и собственный ключ устройства.");
const QString lockNote = QStringLiteral("\n\nАдрес без замка — это нормально: соединение шифрует сама частная сеть, а сертификат для внутренних имён ваш шлюз не выпускает.");
const QString serviceName = QStringLiteral("korvela.tail0000.ts.net");
const QString ownName = QStringLiteral("office.corp.example");

QString serviceNote()
{
    return QStringLiteral("\n\nНа телефоне и на другом ноутбуке понадобится программа Tailscale — войдите в неё той же учётной записью. Без неё устройство в сеть попасть не сможет: это требование системы, а не Korvela.\n\niPhone и iPad:  %1\nМак и остальное:  %2")
        .arg(QString::fromUtf8(BuildSettings::tailscaleStoreShort), QString::fromUtf8(BuildSettings::tailscaleDownloadShort));
}

QJsonObject refusal(const QString& output)
{
    return QJsonObject{{"output", output}, {"exit", 1}};
}

qsizetype count(const QList<QStringList>& calls, const QStringList& call)
{
    return std::count(calls.begin(), calls.end(), call);
}

// The waits of a test: the network is polled every 20 ms.
RemoteAccessSettings quick(milliseconds signInWatchdog = Tailnet::loginWatchdog)
{
    return {.networkPollInterval = milliseconds(20), .signInWatchdog = signInWatchdog};
}

// The flow alone with the tailscale doubles (an installed client unless told
// otherwise), a ScriptedDesktop and a TestHost.
struct Road {
    TailscaleDouble tailscale;
    TestHome home;
    ScriptedDesktop desktop;
    Waiting waiting;
    TestHost host;
    std::unique_ptr<RemoteAccessFlow> flow;

    explicit Road(bool installed = true, RemoteAccessSettings settings = quick())
    {
        if (installed)
            tailscale.useInstalledClient();
        flow = std::make_unique<RemoteAccessFlow>(desktop, waiting, host, settings);
    }
    // No call of this case may reach the next case's doubles.
    ~Road()
    {
        flow.reset();
        TailscaleDouble::drainQueue();
    }
    // Signed in, with the given name (trailing dot as the client writes it).
    void connected(const QString& name)
    {
        tailscale.set(QStringLiteral("backendState"), QStringLiteral("Running"));
        tailscale.set(QStringLiteral("dnsName"), name + QLatin1Char('.'));
    }
    QString address(const QString& name) const
    {
        return QStringLiteral("http://%1:%2").arg(name).arg(home.locations().serverPort);
    }
    bool alerts(int n, int ms = 15000)
    {
        return QTest::qWaitFor([&] { return desktop.alerts.size() >= n; }, ms) && desktop.alerts.size() == n;
    }
    const Alert& alert(int i) const { return desktop.alerts.at(i); }
    // The last status line the flow set, if any.
    QString line() const { return host.statusLines.value(host.statusLines.size() - 1); }
    QStringList served() const
    {
        QStringList schemes;
        for (const QJsonValue& entry : tailscale.control().value(QLatin1String("served")).toArray())
            schemes << entry[QLatin1String("scheme")].toString();
        return schemes;
    }
};

// What the user saw of the progress window and the status line at some moment.
struct Seen {
    bool visible;
    QString text;
    QString line;
};

Seen seen(Road& r)
{
    return {r.waiting.visible(), r.waiting.text(), r.line()};
}

// Publishes the backend in the double's state, as an earlier "Открыть доступ" did.
void published(Road& r, const QString& name)
{
    r.connected(name);
    r.tailscale.set(QStringLiteral("served"),
                    QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443},
                                           {"target", QStringLiteral("http://127.0.0.1:%1").arg(r.home.locations().serverPort)}}});
}

// Ends the latest tool call whose arguments begin with `call`, as its time limit would.
void endCall(Road& r, const QStringList& call)
{
    qint64 pid = 0;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 for (const QJsonObject& entry : r.tailscale.calls()) {
                                     QStringList args;
                                     for (const QJsonValue& arg : entry.value(QLatin1String("args")).toArray())
                                         args << arg.toString();
                                     if (args.mid(0, call.size()) == call)
                                         pid = entry.value(QLatin1String("pid")).toInteger();
                                 }
                                 return pid > 0;
                             }()),
                             30000);
    ::kill(pid_t(pid), SIGTERM);
}

QStringList titles(const Road& r)
{
    QStringList list;
    for (const Alert& a : r.desktop.alerts)
        list << a.title;
    return list;
}
} // namespace

class RemoteAccessTest : public QObject {
    Q_OBJECT
private slots:
    void notInstalledPointsToTheDownload()
    {
        Road r(false);
        r.desktop.answer(QStringLiteral("Как поставить"));
        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(1));
        QCOMPARE(r.alert(0).title, QStringLiteral("Удалённый доступ"));
        QCOMPARE(r.alert(0).text, QStringLiteral("Сервер доступен только на этом компьютере и не принимает внешних подключений.\n\nДля работы с других устройств требуется частная сеть: соединения в ней устанавливаются напрямую и шифруются, открытые наружу порты не создаются.\n\nНеобходимая программа устанавливается отдельно, один раз."));
        QCOMPARE(r.alert(0).buttons, (QStringList{"Как поставить", "Не сейчас"}));
        QCOMPARE(r.desktop.opened, QList<QUrl>{QUrl(QString::fromUtf8(BuildSettings::tailscaleDownloadLinux))});

        r.desktop.answer(QStringLiteral("Не сейчас"));
        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(2));
        QCOMPARE(r.desktop.opened.size(), 1);
        QVERIFY(r.tailscale.toolCalls().isEmpty());
    }

    void profilesNameTheirOwnDownloadPage()
    {
        QCOMPARE(PlatformProfile::linuxDesktop().tailscaleDownloadPage, QString::fromUtf8(BuildSettings::tailscaleDownloadLinux));
        QCOMPARE(PlatformProfile::macOS().tailscaleDownloadPage, QString::fromUtf8(BuildSettings::tailscaleDownloadMac));
    }

    // Not connected → sign in → link in the browser → connected → publish over HTTPS →
    // the address, copied; the menu shows it from the next poll on.
    void signInPublishAndCopy()
    {
        Road r;
        // Each step lasts long enough to be seen.
        r.tailscale.script(QStringLiteral("login"), QJsonObject{{"delay", 0.4}});
        r.tailscale.set(QStringLiteral("loginCompletesAfter"), 0.6);
        r.tailscale.script(QStringLiteral("serve https"), QJsonObject{{"delay", 0.4}});
        QList<Seen> atAlerts;
        r.desktop.answer(QStringLiteral("Войти своей учётной записью"));
        r.desktop.answer({QStringLiteral("Открыть доступ"), -1, {}, [&] { atAlerts << seen(r); }});
        r.desktop.answer({QStringLiteral("Скопировать адрес"), -1, {}, [&] { atAlerts << seen(r); }});

        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(1));
        QCOMPARE(r.alert(0).title, chooseTitle);
        QCOMPARE(r.alert(0).text, chooseText);
        QCOMPARE(r.alert(0).buttons, chooseButtons);
        QCOMPARE(r.line(), QStringLiteral("Подключаюсь к сети…"));
        QVERIFY(r.waiting.visible());
        QCOMPARE(r.waiting.text(), QStringLiteral("Открываю окно входа…"));

        QTRY_COMPARE_WITH_TIMEOUT(r.desktop.opened, QList<QUrl>{QUrl("https://login.tailscale.com/a/double0001")}, 10000);
        QVERIFY(r.waiting.visible());
        QCOMPARE(r.waiting.text(), QStringLiteral("Жду, пока вы войдёте в браузере…"));
        QVERIFY(r.tailscale.toolCalls().contains(QStringList{"up", "--accept-routes=false"}));

        QVERIFY(r.alerts(2));
        QCOMPARE(r.alert(1).title, QStringLiteral("Открыть удалённый доступ?"));
        QCOMPARE(r.alert(1).text, QStringLiteral("Сервер будет доступен по адресу:\n\n%1\n\nАдрес доступен только устройствам вашей частной сети; каждое устройство добавляется отдельно. Публичных подключений не открывается, соединение защищено сертификатом.").arg(r.address(serviceName)));
        QCOMPARE(r.alert(1).buttons, (QStringList{"Открыть доступ", "Сменить сеть", "Отмена"}));
        QVERIFY(!atAlerts.at(0).visible);

        QTRY_VERIFY(r.waiting.visible());
        QCOMPARE(r.waiting.text(), QStringLiteral("Открываю доступ и выпускаю сертификат — это может занять несколько минут…"));
        QCOMPARE(r.line(), QStringLiteral("Открываю удалённый доступ…"));

        QVERIFY(r.alerts(3));
        QCOMPARE(r.alert(2).title, QStringLiteral("Доступ открыт"));
        QCOMPARE(r.alert(2).text, r.address(serviceName) + publishedPlain + serviceNote());
        QCOMPARE(r.alert(2).buttons,
                 (QStringList{"Готово", "Скопировать адрес", "Скачать Tailscale", "Закрыть доступ", "Сменить сеть"}));
        QVERIFY(!atAlerts.at(1).visible);
        QCOMPARE(r.desktop.clipboard, r.address(serviceName));
        QCOMPARE(r.served(), QStringList{"https"});
        QCOMPARE(Tailnet::scheme(), QStringLiteral("https"));
        QVERIFY(r.line() != QStringLiteral("Адрес скопирован"));

        // The next poll keeps the published state; the address item's copy copies the address.
        QSignalSpy changed(r.flow.get(), &RemoteAccessFlow::stateChanged);
        Tailnet::async<Tailnet::State>(r.flow.get(), [] { return Tailnet::state(); },
                                       [&r](Tailnet::State state) { r.flow->apply(state); });
        QVERIFY(changed.wait(10000));
        QVERIFY(r.flow->state().serving);
        QCOMPARE(r.flow->state().name, std::optional(serviceName));
        r.desktop.clipboard.clear();
        r.flow->copyRemoteAddress();
        QCOMPARE(r.desktop.clipboard, r.address(serviceName));
        QCOMPARE(r.line(), QStringLiteral("Адрес скопирован"));
        QCOMPARE(r.desktop.alerts.size(), 3);
    }

    // HTTPS refused with a keyword → plain HTTP, the note; "Закрыть доступ" withdraws off
    // the main thread behind the waiting window, a second click meanwhile starts nothing,
    // and the menu shows the new state as soon as it is done.
    void plainHttpThenWithdraw()
    {
        Road r;
        r.connected(ownName);
        r.tailscale.script(QStringLiteral("serve https"), refusal("error: HTTPS certificates are not supported by this coordination server\n"));
        r.tailscale.script(QStringLiteral("serve http off"), QJsonObject{{"delay", 1.0}});
        r.desktop.answer(QStringLiteral("Открыть доступ"));
        r.desktop.answer(QStringLiteral("Закрыть доступ"));
        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(2));
        // Back on the main loop while the tool still runs.
        QVERIFY(r.flow->busy());
        r.flow->apply(Tailnet::State{true, true, ownName, true});
        QVERIFY(r.flow->state().serving);
        QTRY_VERIFY(r.waiting.visible());
        QCOMPARE(r.waiting.text(), QStringLiteral("Закрываю удалённый доступ…"));
        r.flow->showRemoteAccess();
        QTRY_VERIFY_WITH_TIMEOUT(!r.flow->busy(), 20000);
        QVERIFY(!r.flow->state().serving);
        QCOMPARE(r.desktop.alerts.size(), 2);
        QCOMPARE(r.alert(1).title, QStringLiteral("Доступ открыт"));
        QCOMPARE(r.alert(1).text, r.address(ownName) + publishedPlain + lockNote);
        QCOMPARE(r.alert(1).buttons, (QStringList{"Готово", "Скопировать адрес", "Закрыть доступ", "Сменить сеть"}));
        QCOMPARE(Tailnet::scheme(), QStringLiteral("http"));
        QVERIFY(r.served().isEmpty());
        QList<QStringList> withdrawals;
        for (const QStringList& call : r.tailscale.toolCalls())
            if (call.contains(QStringLiteral("off")))
                withdrawals << call;
        QCOMPARE(withdrawals, (QList<QStringList>{{"serve", "--https=443", "off"}, {"serve", "--http=80", "off"}}));
        QVERIFY(!r.waiting.visible());
    }

    // With the tool hanging, each step shows the waiting window with its own text, a
    // repeat of "Удалённый доступ…" only brings it forward, and once the call has ended
    // without an answer the user learns what really happened.
    void honestWhenTheToolHangs_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QStringList>("hung");    // the call that hangs: its first arguments
        QTest::addColumn<QString>("text");        // the waiting window meanwhile
        QTest::addColumn<QStringList>("answers"); // the user's, in order
        QTest::addColumn<QStringList>("titles");  // the alerts, in order

        QTest::newRow("the state query: unknown, not signed out, and asked again")
            << "published" << QStringList{"status", "--json"} << "Проверяю подключение к частной сети…"
            << QStringList{"Повторить", "Готово"}
            << QStringList{"Состояние частной сети неизвестно", "Доступ открыт"};
        QTest::newRow("changing the network before publishing: still in it")
            << "connected" << QStringList{"logout"} << "Выхожу из сети…" << QStringList{"Сменить сеть", "Отмена"}
            << QStringList{"Открыть удалённый доступ?", "Не удалось выйти из сети"};
        QTest::newRow("changing the network when published: still in it")
            << "published" << QStringList{"logout"} << "Закрываю доступ и выхожу из сети…"
            << QStringList{"Сменить сеть", "Отмена"} << QStringList{"Доступ открыт", "Не удалось выйти из сети"};
        QTest::newRow("closing access: still open")
            << "published" << QStringList{"serve", "--https=443", "off"} << "Закрываю удалённый доступ…"
            << QStringList{"Закрыть доступ", "Отмена"} << QStringList{"Доступ открыт", "Доступ не закрыт"};
        QTest::newRow("publishing: not published")
            << "connected" << QStringList{"serve", "--bg", "--https=443"}
            << "Открываю доступ и выпускаю сертификат — это может занять несколько минут…"
            << QStringList{"Открыть доступ", "Понятно"}
            << QStringList{"Открыть удалённый доступ?", "Удалённый доступ не включён"};
        QTest::newRow("signing in: not begun")
            << "signed out" << QStringList{"up"} << "Открываю окно входа…" << QStringList{"Войти своей учётной записью"}
            << QStringList{"Удалённый доступ", "Вход не открылся"};
    }
    void honestWhenTheToolHangs()
    {
        QFETCH(QString, road);
        QFETCH(QStringList, hung);
        QFETCH(QString, text);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, titles);
        // No watchdog may end the sign-in before the test does.
        Road r(true, quick(milliseconds(600000)));
        if (road == QLatin1String("published"))
            published(r, serviceName);
        else if (road == QLatin1String("connected"))
            r.connected(serviceName);
        const QString command = hung.first() == QLatin1String("status") ? QStringLiteral("status")
            : hung.first() == QLatin1String("logout")                   ? QStringLiteral("logout")
            : hung.first() == QLatin1String("up")                       ? QStringLiteral("login")
            : hung.contains(QStringLiteral("off"))                      ? QStringLiteral("serve https off")
                                                                        : QStringLiteral("serve https");
        // Only the first such call hangs; a retry finds the tool well again.
        r.tailscale.script(command, QJsonArray{QJsonObject{{"delay", 3600}}});
        for (const QString& answer : answers)
            r.desktop.answer(answer);

        r.flow->showRemoteAccess();
        QTRY_VERIFY_WITH_TIMEOUT(r.waiting.visible() && r.waiting.text() == text, 30000);
        QVERIFY(r.flow->busy());
        const int other = 0;
        r.waiting.show(&other, QStringLiteral("Другое дело…"));
        r.flow->showRemoteAccess();
        QCOMPARE(r.waiting.text(), text);
        r.waiting.hide(&other);

        endCall(r, hung);
        QVERIFY(r.alerts(int(titles.size()), 30000));
        QTRY_VERIFY(!r.flow->busy());
        // Nothing more was under way: the repeat started no second road.
        QVERIFY(TailscaleDouble::drainQueue());
        QCOMPARE(::titles(r), titles);
        QVERIFY(r.desktop.unmatched.isEmpty());
        QVERIFY(!r.waiting.visible());
        for (const Alert& shown : r.desktop.alerts)
            if (shown.buttons.contains(QStringLiteral("Повторить")))
                QCOMPARE(shown.buttons, (QStringList{"Повторить", "Отмена"}));
    }

    // Every alert that shows the tool's own words opens with a Russian sentence that says
    // what failed; the tool's words follow, trimmed, without its version warning.
    void toolWordsFollowARussianSentence_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("signing in") << "sign-in" << "backend error: unexpected server answer" << "Вход не открылся"
                                    << "Программа частной сети отказалась начать вход.";
        QTest::newRow("joining with a code") << "join" << "backend error: node is locked out by the administrator"
                                             << "Подключение не выполнено"
                                             << "Подключиться не удалось. Программа частной сети ответила:";
        QTest::newRow("publishing") << "publish" << "failed to connect to local tailscaled; it doesn't appear to be running"
                                    << "Удалённый доступ не включён" << "Программа частной сети не опубликовала сервер.";
        QTest::newRow("changing the network") << "logout" << "failed to connect to local tailscaled; it doesn't appear to be running"
                                              << "Не удалось выйти из сети" << "Компьютер остался в прежней частной сети.";
        QTest::newRow("closing access") << "withdraw" << "failed to connect to local tailscaled; it doesn't appear to be running"
                                        << "Доступ не закрыт"
                                        << "Сервер по-прежнему открыт для устройств вашей частной сети: программа частной сети не сняла публикацию.";
    }
    void toolWordsFollowARussianSentence()
    {
        QFETCH(QString, road);
        QFETCH(QString, said);
        QFETCH(QString, title);
        QFETCH(QString, sentence);
        Road r;
        r.tailscale.set(QStringLiteral("versionWarning"), true);
        const QJsonArray refused{QJsonObject{{"error", QStringLiteral("  %1\n").arg(said)}, {"exit", 1}}};
        CodeMaker maker;
        KeyListOverride keys{QStringList{maker.publicKey()}};
        EnrollFlow enroll(r.desktop, r.waiting, r.host);
        if (road == QLatin1String("sign-in")) {
            r.tailscale.script(QStringLiteral("login"), refused);
            r.desktop.answer(QStringLiteral("Войти своей учётной записью"));
            r.flow->showRemoteAccess();
        } else if (road == QLatin1String("join")) {
            r.tailscale.script(QStringLiteral("join"), refused);
            QJsonObject payload = CodeMaker::payload();
            payload.insert(QStringLiteral("authkey"), QString::fromLatin1(BuildSettings::preauthKeyPrefix) + QStringLiteral("k1"));
            r.desktop.answer(QStringLiteral("Подключить"));
            enroll.enroll(maker.link(payload), std::nullopt, false);
        } else if (road == QLatin1String("publish")) {
            r.connected(serviceName);
            r.tailscale.script(QStringLiteral("serve https"), refused);
            r.desktop.answer(QStringLiteral("Открыть доступ"));
            r.flow->showRemoteAccess();
        } else if (road == QLatin1String("logout")) {
            r.connected(serviceName);
            r.tailscale.script(QStringLiteral("logout"), refused);
            r.desktop.answer(QStringLiteral("Сменить сеть"));
            r.flow->showRemoteAccess();
        } else {
            published(r, serviceName);
            r.tailscale.script(QStringLiteral("serve https off"), refused);
            r.desktop.answer(QStringLiteral("Закрыть доступ"));
            r.flow->showRemoteAccess();
        }
        r.desktop.answer(QStringLiteral("Отмена"));
        QVERIFY(r.alerts(2, 30000));
        QCOMPARE(r.alert(1).title, title);
        QCOMPARE(r.alert(1).text, sentence + QStringLiteral("\n\n") + said);
    }

    // Publishing not enabled: the tool prints the enabling link and waits. The refusal is
    // explained as soon as the link is out (the tool's 120-s limit is never waited for),
    // without a plain-HTTP attempt, and the link opens on request.
    void refusalExplainedOnTheRoad()
    {
        Road r;
        r.connected(serviceName);
        r.tailscale.set(QStringLiteral("serveEnabled"), false);
        r.desktop.answer(QStringLiteral("Открыть доступ"));
        r.desktop.answer(QStringLiteral("Открыть страницу включения"));
        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(2, 60000));
        QCOMPARE(r.alert(1).title, QStringLiteral("Выдача сервисов в сети не включена"));
        QCOMPARE(r.desktop.opened, QList<QUrl>{QUrl("https://login.tailscale.com/f/serve?node=nDouble")});
        QVERIFY(r.served().isEmpty());
        QCOMPARE(count(r.tailscale.toolCalls(), {"serve", "--bg", "--http=80", QStringLiteral("http://127.0.0.1:%1").arg(r.home.locations().serverPort)}), 0);
        QVERIFY(!r.waiting.visible());
    }

    // The desktop user is not the client's operator: every road that changes the client
    // ends in one alert with the one-time command, which its button copies.
    void accessDeniedExplained_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("sign-in") << "sign-in";
        QTest::newRow("publishing") << "publish";
        QTest::newRow("withdrawing") << "withdraw";
        QTest::newRow("changing the network") << "change";
        QTest::newRow("changing the network before publishing") << "change unpublished";
    }
    void accessDeniedExplained()
    {
        QFETCH(QString, road);
        Road r;
        r.connected(serviceName);
        if (road == QLatin1String("sign-in"))
            r.tailscale.set(QStringLiteral("backendState"), QStringLiteral("NeedsLogin"));
        if (road == QLatin1String("withdraw") || road == QLatin1String("change"))
            r.tailscale.set(QStringLiteral("served"),
                            QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443},
                                                   {"target", QStringLiteral("http://127.0.0.1:%1").arg(r.home.locations().serverPort)}}});
        r.tailscale.set(QStringLiteral("operator"), false);
        r.desktop.answer(road == QLatin1String("sign-in")   ? QStringLiteral("Войти своей учётной записью")
                         : road == QLatin1String("publish") ? QStringLiteral("Открыть доступ")
                         : road == QLatin1String("withdraw") ? QStringLiteral("Закрыть доступ")
                                                             : QStringLiteral("Сменить сеть"));
        r.desktop.answer(QStringLiteral("Скопировать команду"));
        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(2, 60000));
        QCOMPARE(r.alert(0).buttons.contains(QStringLiteral("Закрыть доступ")),
                 road == QLatin1String("withdraw") || road == QLatin1String("change"));
        QCOMPARE(r.alert(1).title, QStringLiteral("Нет прав на управление частной сетью"));
        QCOMPARE(r.alert(1).text, QStringLiteral("Программа частной сети принимает команды только от администратора компьютера. Чтобы Korvela могла ею управлять, один раз выполните в терминале команду:\n\nsudo tailscale set --operator=$USER\n\nЗатем повторите попытку."));
        QCOMPARE(r.alert(1).buttons, (QStringList{"Скопировать команду", "Понятно"}));
        QCOMPARE(r.desktop.clipboard, QStringLiteral("sudo tailscale set --operator=$USER"));
        QVERIFY(!r.waiting.visible());
        QVERIFY(r.desktop.opened.isEmpty());
    }

    // Already signed in: the tool ends at once without a link, and the road goes straight
    // on to the connection check and the offer to publish, with no browser and no watchdog.
    void signInAlreadyDone()
    {
        Road r(true, quick(milliseconds(600000)));
        r.connected(serviceName);
        r.desktop.answer(QStringLiteral("Отмена"));
        r.flow->signIn(std::nullopt);
        QVERIFY(r.alerts(1, 60000));
        QCOMPARE(r.alert(0).title, QStringLiteral("Открыть удалённый доступ?"));
        QVERIFY(r.desktop.opened.isEmpty());
        QVERIFY(!r.waiting.visible());
    }

    void refusalsExplained_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("link");      // the text carries a link
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("opened"); // empty: nothing

        const QString services = QStringLiteral("Выдача сервисов в сети не включена");
        const QString servicesText = QStringLiteral("В вашей частной сети не разрешена публикация сервисов. Это включается один раз в личном кабинете, по отдельной ссылке.\n\nПосле включения вернитесь в программу и повторите «Удалённый доступ…».");
        const QString certificates = QStringLiteral("Выдача сертификатов не включена");
        const QString certificatesText = QStringLiteral("Для доступа по защищённому адресу в личном кабинете частной сети требуется однократно включить выдачу сертификатов — раздел DNS, параметр HTTPS.\n\nПосле этого вернитесь в программу и повторите «Удалённый доступ…».");
        const QString other = QStringLiteral("Удалённый доступ не включён");

        QTest::newRow("not enabled, link") << "Serve NOT ENABLED, see https://a.example/enable»." << services
                                           << servicesText << true << "Открыть страницу включения"
                                           << "https://a.example/enable";
        QTest::newRow("not enabled beats cert") << "cert: not enabled" << services << servicesText << false << "Понятно"
                                                << "";
        QTest::newRow("cert, no link") << "Certificates are off for this tailnet" << certificates << certificatesText
                                       << false << "Понятно" << "";
        QTest::newRow("cert, link, later") << "cert missing; enable at https://b.example/dns" << certificates
                                           << certificatesText << true << "Позже" << "";
        const QString notPublished = QStringLiteral("Программа частной сети не опубликовала сервер.");
        QTest::newRow("other: a Russian sentence, then the tool's words trimmed")
            << "  port 443 in use\n" << other << notPublished + "\n\nport 443 in use" << false << "Понятно" << "";
        QTest::newRow("other, nothing said") << "" << other << notPublished << false << "Понятно" << "";
        QTest::newRow("link after a parenthesis is no link") << "oops (https://c.example/x)" << other
                                                             << notPublished + "\n\noops (https://c.example/x)" << false
                                                             << "Понятно" << "";
    }
    void refusalsExplained()
    {
        QFETCH(QString, failure);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, link);
        QFETCH(QString, answer);
        QFETCH(QString, opened);

        TestHome home;
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        RemoteAccessFlow flow(desktop, waiting, host);
        desktop.answer(answer);
        flow.explainServeFailure(failure);
        QCOMPARE(desktop.alerts.size(), 1);
        QCOMPARE(desktop.unmatched, QStringList{});
        QCOMPARE(desktop.alerts[0].title, title);
        QCOMPARE(desktop.alerts[0].text, text);
        QCOMPARE(desktop.alerts[0].buttons,
                 link ? (QStringList{"Открыть страницу включения", "Позже"}) : QStringList{"Понятно"});
        QCOMPARE(desktop.opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
    }

    void firstLink_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("link"); // empty: none

        QTest::newRow("plain") << "visit https://a.example/x now" << "https://a.example/x";
        QTest::newRow("closing marks") << "go to https://a.example/x»." << "https://a.example/x";
        QTest::newRow("opening guillemet stays") << "go to «https://a.example/x»." << "";
        QTest::newRow("double quotes, comma") << "\"https://a.example/x\", then" << "https://a.example/x";
        QTest::newRow("after a parenthesis") << "(https://a.example/x)" << "";
        QTest::newRow("after a line break") << "enable:\n\thttps://a.example/x;\n" << "https://a.example/x";
        QTest::newRow("plain http is no link") << "http://a.example/x" << "";
        QTest::newRow("first of two") << "https://one.example https://two.example" << "https://one.example";
        QTest::newRow("scheme only, then a link") << "https:// https://two.example" << "https://two.example";
        QTest::newRow("none") << "nothing here" << "";
        QTest::newRow("empty") << "" << "";
    }
    void firstLink()
    {
        QFETCH(QString, text);
        QFETCH(QString, link);
        const std::optional<QUrl> found = RemoteAccessFlow::firstLink(text);
        QCOMPARE(found ? found->toString() : QString(), link);
    }

    void publishedDialogActions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QStringList>("served");
        QTest::addColumn<bool>("loggedOut");

        const QStringList withDownload{"Готово", "Скопировать адрес", "Скачать Tailscale", "Закрыть доступ", "Сменить сеть"};
        const QStringList withoutDownload{"Готово", "Скопировать адрес", "Закрыть доступ", "Сменить сеть"};
        QTest::newRow("done") << ownName << "Готово" << withoutDownload << "" << QStringList{"https"} << false;
        QTest::newRow("download") << serviceName << "Скачать Tailscale" << withDownload
                                  << QString::fromUtf8(BuildSettings::tailscaleDownload) << QStringList{"https"} << false;
        QTest::newRow("change network") << serviceName << "Сменить сеть" << withDownload << "" << QStringList{} << true;
    }
    void publishedDialogActions()
    {
        QFETCH(QString, name);
        QFETCH(QString, answer);
        QFETCH(QStringList, buttons);
        QFETCH(QString, opened);
        QFETCH(QStringList, served);
        QFETCH(bool, loggedOut);

        Road r;
        r.connected(name);
        r.tailscale.set(QStringLiteral("served"), QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443}, {"target", "x"}}});
        r.desktop.answer(answer);
        r.desktop.answer(QStringLiteral("Отмена"));
        r.flow->presentRemoteAccess(Tailnet::State{true, true, name, true});
        QTRY_VERIFY_WITH_TIMEOUT(!r.flow->busy(), 20000);
        QCOMPARE(r.alert(0).buttons, buttons);
        // Nothing stored under "remoteScheme": no note about the lock.
        QVERIFY(!r.alert(0).text.contains(lockNote));
        QCOMPARE(r.desktop.opened, opened.isEmpty() ? QList<QUrl>{} : QList<QUrl>{QUrl(opened)});
        QCOMPARE(r.served(), served);
        QCOMPARE(r.tailscale.control().value(QLatin1String("backendState")).toString(),
                 loggedOut ? QStringLiteral("NeedsLogin") : QStringLiteral("Running"));
        QCOMPARE(r.desktop.alerts.size(), loggedOut ? 2 : 1);
        if (loggedOut)
            QCOMPARE(r.alert(1).text, chooseText);
        QVERIFY(r.desktop.clipboard.isEmpty());
    }

    void offerToChangeNetworkLogsOutFirst()
    {
        Road r;
        r.connected(serviceName);
        r.desktop.answer(QStringLiteral("Сменить сеть"));
        r.desktop.answer(QStringLiteral("Отмена"));
        r.flow->presentRemoteAccess(Tailnet::State{true, true, serviceName, false});
        QVERIFY(r.alerts(2));
        QCOMPARE(r.alert(1).text, chooseText);
        // Then the state, which shows the computer out of its network.
        const QList<QStringList> calls = r.tailscale.toolCalls();
        QCOMPARE(calls.first(), QStringList{"logout"});
        QCOMPARE(count(calls, {"logout"}), 1);
        QCOMPARE(calls.value(1), (QStringList{"status", "--json"}));
    }

    void incompleteStates_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("name"); // "<none>": absent
        QTest::addColumn<bool>("serving");
        QTest::addColumn<QString>("title");
        QTest::newRow("connected without a name: says why there is no address")
            << true << "<none>" << false << "Адреса в сети пока нет";
        QTest::newRow("connected with an empty name: no http://:port")
            << true << "" << true << "Адреса в сети пока нет";
        QTest::newRow("serving, not connected") << false << serviceName << true << chooseTitle;
    }
    void incompleteStates()
    {
        QFETCH(bool, connected);
        QFETCH(QString, name);
        QFETCH(bool, serving);
        QFETCH(QString, title);
        TestHome home;
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        RemoteAccessFlow flow(desktop, waiting, host);
        desktop.answer(QStringLiteral("Отмена"));
        flow.presentRemoteAccess(
            Tailnet::State{true, connected, name == QLatin1String("<none>") ? std::nullopt : std::optional(name), serving});
        QCOMPARE(desktop.alerts.size(), 1);
        QCOMPARE(desktop.alerts[0].title, title);
        if (title == chooseTitle)
            QCOMPARE(desktop.alerts[0].buttons, chooseButtons);
        else
            QCOMPARE(desktop.alerts[0].buttons, (QStringList{"Повторить", "Отмена"}));
        QVERIFY(!desktop.alerts[0].text.contains(QStringLiteral("http://")));
    }

    // The states between signed out and connected, as the client reports them: none of
    // them is offered a sign-in, and none shows an address.
    void statesBetween_data()
    {
        QTest::addColumn<QJsonObject>("control");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("shows"); // a piece of the text; "{address}": the computer's address

        const QJsonObject running{{"backendState", "Running"}, {"dnsName", "korvela.tail0000.ts.net."}};
        const auto with = [](QJsonObject control, const QString& key, const QJsonValue& value) {
            control.insert(key, value);
            return control;
        };
        const QJsonArray served{QJsonObject{{"scheme", "https"}, {"port", 443}}};  // the test adds its target
        const QStringList offer{"Открыть доступ", "Сменить сеть", "Отмена"};
        const QStringList retry{"Повторить", "Отмена"};

        QTest::newRow("starting, then running by itself: the offer to publish")
            << with(with(running, "backendState", "Starting"), "startingPolls", 3) << "Открыть удалённый доступ?" << offer
            << "{address}";
        QTest::newRow("still starting: connecting, not signed out")
            << with(running, "backendState", "Starting") << "Частная сеть подключается" << retry
            << "соединение ещё устанавливается";
        QTest::newRow("waiting for approval, no link known")
            << with(running, "backendState", "NeedsMachineAuth") << "Нужно одобрение администратора"
            << QStringList{"Ждать одобрения", "Сменить сеть", "Отмена"} << "только после одобрения администратора";
        QTest::newRow("stopped, still holding its publication: not offered to publish")
            << with(with(running, "backendState", "Stopped"), "served", served) << "Частная сеть выключена" << retry
            << "Если доступ был открыт, он заработает снова";
        QTest::newRow("key expired: the old name is no address")
            << with(with(running, "backendState", "NeedsLogin"), "served", served) << chooseTitle << chooseButtons
            << "Выберите способ подключения.";
        QTest::newRow("no MagicDNS: the assigned address, and why")
            << with(running, "dnsName", "my-mac.") << "Открыть удалённый доступ?" << offer
            << "http://100.64.0.1:{port}\n\nАдрес доступен только устройствам вашей частной сети; каждое устройство добавляется отдельно. Публичных подключений не открывается, соединение защищено сертификатом.\n\nИмена устройств в этой частной сети не включены";
        QTest::newRow("no MagicDNS, published")
            << with(with(running, "dnsName", "my-mac."), "served", served) << "Доступ открыт"
            << QStringList{"Готово", "Скопировать адрес", "Закрыть доступ", "Сменить сеть"} << "http://100.64.0.1:{port}\n\n";
    }
    void statesBetween()
    {
        QFETCH(QJsonObject, control);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        QFETCH(QString, shows);
        Tailnet::forgetApprovalLink();
        Road r;
        r.tailscale.setControl(control);
        // Published to this test's backend port.
        if (control.contains(QLatin1String("served")))
            r.tailscale.set(QStringLiteral("served"),
                            QJsonArray{QJsonObject{{"scheme", "https"}, {"port", 443},
                                                   {"target", QStringLiteral("http://127.0.0.1:%1").arg(r.home.locations().serverPort)}}});
        r.desktop.answer(buttons.contains(QStringLiteral("Отмена")) ? QStringLiteral("Отмена") : buttons.first());
        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(1));
        QTRY_VERIFY(!r.flow->busy());
        QCOMPARE(r.alert(0).title, title);
        QCOMPARE(r.alert(0).buttons, buttons);
        QVERIFY2(r.alert(0).text.contains(QString(shows)
                                              .replace(QLatin1String("{address}"), r.address(serviceName))
                                              .replace(QLatin1String("{port}"), QString::number(r.home.locations().serverPort))),
                 qPrintable(r.alert(0).text));
        // Only an offer or a publication shows an address.
        if (!shows.contains(QLatin1String("{")))
            QVERIFY(!r.alert(0).text.contains(QStringLiteral("http://")));
        QVERIFY(!r.alert(0).text.contains(QStringLiteral("my-mac")));
        QVERIFY(!r.tailscale.toolCalls().contains(QStringList{"up", "--accept-routes=false"}));
        QVERIFY(!r.waiting.visible());
    }

    // A network whose administrator approves new computers: after the browser, the tool
    // names the approval page; the wait says what it waits for, shows the page once, and
    // keeps waiting past the usual two minutes' worth of polls until the approval comes.
    void approvalAfterSignIn()
    {
        Road r(true, quick(milliseconds(600000)));
        r.tailscale.set(QStringLiteral("approval"), true);
        r.tailscale.set(QStringLiteral("loginCompletesAfter"), 0.2);
        r.desktop.answer(QStringLiteral("Скопировать ссылку"));
        r.flow->signIn(std::nullopt);
        QVERIFY(r.alerts(1, 30000));
        QCOMPARE(r.desktop.opened, QList<QUrl>{QUrl("https://login.tailscale.com/a/double0001")});
        QCOMPARE(r.alert(0).title, QStringLiteral("Нужно одобрение администратора"));
        QVERIFY2(r.alert(0).text.endsWith(QStringLiteral("\n\nСтраница для администратора:\nhttps://login.tailscale.com/admin/machines")),
                 qPrintable(r.alert(0).text));
        QCOMPARE(r.alert(0).buttons, (QStringList{"Ждать", "Открыть страницу", "Скопировать ссылку", "Прервать"}));
        QCOMPARE(r.alert(0).dismissButton, std::optional(0));
        QCOMPARE(r.desktop.clipboard, QStringLiteral("https://login.tailscale.com/admin/machines"));
        QVERIFY(r.waiting.visible());
        QCOMPARE(r.waiting.text(), QStringLiteral("Компьютер ждёт одобрения администратора частной сети…"));
        // Far more polls than the wait for a sign-in allows, and still waiting.
        QTRY_VERIFY_WITH_TIMEOUT(count(r.tailscale.toolCalls(), {"status", "--json"}) > 65, 120000);
        QCOMPARE(r.desktop.alerts.size(), 1);
        QVERIFY(r.flow->busy());

        r.desktop.answer(QStringLiteral("Отмена"));
        r.tailscale.set(QStringLiteral("backendState"), QStringLiteral("Running"));
        QVERIFY(r.alerts(2, 30000));
        QCOMPARE(r.alert(1).title, QStringLiteral("Открыть удалённый доступ?"));
        QVERIFY(!r.waiting.visible());
        // The sign-in's tool saw the approval and ended by itself.
        for (const QJsonObject& call : r.tailscale.calls())
            if (call.value(QLatin1String("args")).toArray().first().toString() == QLatin1String("up"))
                QVERIFY(TailscaleDouble::waitGone(call.value(QLatin1String("pid")).toInteger(), 20000));
    }

    // Giving up on a sign-in ends its tool: from the approval dialog, from the waiting
    // window's "Прервать", or once the wait's polls are spent.
    void givenUpSignInEndsItsTool_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Прервать in the approval dialog") << "dialog";
        QTest::newRow("Прервать in the waiting window") << "window";
    }
    void givenUpSignInEndsItsTool()
    {
        QFETCH(QString, how);
        Road r(true, quick(milliseconds(600000)));
        r.tailscale.set(QStringLiteral("approval"), true);
        r.tailscale.set(QStringLiteral("loginCompletesAfter"), 0.2);
        if (how == QLatin1String("dialog")) {
            r.desktop.answer(QStringLiteral("Прервать"));
            r.flow->signIn(std::nullopt);
            QVERIFY(r.alerts(1, 30000));
        } else {
            r.flow->signIn(std::nullopt);
            QTRY_VERIFY_WITH_TIMEOUT(!r.desktop.opened.isEmpty(), 30000);
            QVERIFY(r.waiting.cancellable());
            r.waiting.cancelButton()->click();
        }
        QTRY_VERIFY(!r.flow->busy());
        QVERIFY(!r.waiting.visible());
        qint64 pid = 0;
        for (const QJsonObject& call : r.tailscale.calls())
            if (call.value(QLatin1String("args")).toArray().first().toString() == QLatin1String("up"))
                pid = call.value(QLatin1String("pid")).toInteger();
        QVERIFY(pid > 0);
        QVERIFY(TailscaleDouble::waitGone(pid, 20000));
        // Nothing more comes of it.
        QVERIFY(TailscaleDouble::drainQueue());
        QTest::qWait(200);
        QCOMPARE(r.desktop.alerts.size(), how == QLatin1String("dialog") ? 1 : 0);
    }

    // Joining with a code in such a network: the join ends as soon as the tool names the
    // approval page (not at its two-minute limit), and the wait shows that page.
    void approvalAfterJoin()
    {
        Road r;
        r.tailscale.set(QStringLiteral("approval"), true);
        CodeMaker maker;
        KeyListOverride keys{QStringList{maker.publicKey()}};
        EnrollFlow enroll(r.desktop, r.waiting, r.host);
        QObject::connect(&enroll, &EnrollFlow::joined, r.flow.get(), &RemoteAccessFlow::waitAfterJoin);
        QJsonObject payload = CodeMaker::payload();
        const QString key = QString::fromLatin1(BuildSettings::preauthKeyPrefix) + QStringLiteral("k1");
        payload.insert(QStringLiteral("authkey"), key);
        r.tailscale.set(QStringLiteral("keys"), QJsonObject{{key, "valid"}});
        const QString server = payload.value(QLatin1String("login_server")).toString();
        r.desktop.answer(QStringLiteral("Подключить"));
        r.desktop.answer(QStringLiteral("Прервать"));
        enroll.enroll(maker.link(payload), std::nullopt, false);
        QVERIFY(r.alerts(2, 60000));
        QCOMPARE(r.alert(1).title, QStringLiteral("Нужно одобрение администратора"));
        QVERIFY2(r.alert(1).text.endsWith(server + QStringLiteral("/admin/machines")), qPrintable(r.alert(1).text));
        QTRY_VERIFY(!r.flow->busy());
        QVERIFY(!r.waiting.visible());
    }

    // Withdrawing is done only once "serve status" no longer shows the publication.
    void withdrawnOnlyWhenGone()
    {
        Road r;
        published(r, serviceName);
        // Both calls say they are done, yet the publication stays.
        r.tailscale.script(QStringLiteral("serve https off"), QJsonObject{{"exit", 0}});
        r.desktop.answer(QStringLiteral("Закрыть доступ"));
        r.desktop.answer(QStringLiteral("Отмена"));
        r.flow->showRemoteAccess();
        QVERIFY(r.alerts(2));
        QCOMPARE(r.alert(1).title, QStringLiteral("Доступ не закрыт"));
        QCOMPARE(r.served(), QStringList{"https"});
    }

    // The code dialog hands its two actions over to enrollment.
    void codeDialog_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("requests");
        QTest::newRow("cancelled") << "Отмена" << 0 << 0;
        QTest::newRow("open a file") << "Открыть файл…" << 1 << 0;
        QTest::newRow("request a code") << "Запросить код" << 0 << 1;
    }
    void codeDialog()
    {
        QFETCH(QString, answer);
        QFETCH(int, files);
        QFETCH(int, requests);
        TestHome home;
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        RemoteAccessFlow flow(desktop, waiting, host);
        QSignalSpy fileWanted(&flow, &RemoteAccessFlow::codeFileWanted);
        QSignalSpy requestWanted(&flow, &RemoteAccessFlow::codeRequestWanted);
        desktop.answer(QStringLiteral("Открыть файл кода…"));
        desktop.answer(answer);
        flow.chooseNetwork();
        QCOMPARE(fileWanted.size(), files);
        QCOMPARE(requestWanted.size(), requests);
        QCOMPARE(desktop.alerts.size(), 2);
        QCOMPARE(desktop.alerts[1].title, QStringLiteral("Код подключения"));
        QCOMPARE(desktop.alerts[1].text, QStringLiteral("Код выдаёт администратор: файлом Korvela или QR-кодом.\n\nОткройте присланный файл — остальное произойдёт само. Файл можно также открыть двойным щелчком или перетащить на значок программы.\n\nНет файла или срок кода истёк — запросите новый по адресу %1. Коды одноразовые и живут недолго, поэтому просить стоит прямо перед подключением.").arg(home.locations().supportEmail));
        QCOMPARE(desktop.alerts[1].buttons, (QStringList{"Открыть файл…", "Запросить код", "Отмена"}));
    }

    // The own-server field; a sign-in that prints no link ends in "Вход не открылся".
    void ownServer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("server"); // empty: no sign-in

        QTest::newRow("trimmed, https added") << "Войти" << "  gate.example.org \n" << "https://gate.example.org";
        QTest::newRow("http kept") << "Войти" << "http://gate.example.org:8080" << "http://gate.example.org:8080";
        QTest::newRow("spaces only") << "Войти" << "  \n " << "";
        QTest::newRow("cancelled") << "Отмена" << "gate.example.org" << "";
    }
    void ownServer()
    {
        QFETCH(QString, answer);
        QFETCH(QString, entered);
        QFETCH(QString, server);

        Road r(true, quick(milliseconds(400)));
        r.tailscale.script(QStringLiteral("login"), QJsonObject{{"output", "Starting…\n"}, {"hang", true}});
        r.desktop.answer(QStringLiteral("Свой сервер"));
        r.desktop.answer({answer, -1, entered, {}});
        r.flow->chooseNetwork();
        QCOMPARE(r.alert(1).title, QStringLiteral("Свой сервер частной сети"));
        QCOMPARE(r.alert(1).text, QStringLiteral("Укажите адрес сервера частной сети вашей организации. Откроется окно входа."));
        QCOMPARE(r.alert(1).buttons, (QStringList{"Войти", "Отмена"}));
        QCOMPARE(r.alert(1).fieldPlaceholder, QString::fromUtf8(BuildSettings::exampleServer));
        QCOMPARE(r.alert(1).fieldSize, QSize(320, 24));
        if (server.isEmpty()) {
            QTest::qWait(200);
            QCOMPARE(r.desktop.alerts.size(), 2);
            QVERIFY(!r.waiting.window());
            QVERIFY(r.tailscale.toolCalls().isEmpty());
            return;
        }
        QVERIFY(r.alerts(3));
        QCOMPARE(r.alert(2).title, QStringLiteral("Вход не открылся"));
        QCOMPARE(r.alert(2).text, QStringLiteral("Программа частной сети не отвечает. Убедитесь, что она установлена и запущена, затем повторите попытку."));
        QVERIFY(r.alert(2).buttons.isEmpty());
        QVERIFY(!r.waiting.visible());
        // The watchdog may have spoken before the tool had even started.
        const QStringList signInCall{"up", "--accept-routes=false", "--login-server", server, "--reset"};
        QTRY_VERIFY_WITH_TIMEOUT(r.tailscale.toolCalls().contains(signInCall), 30000);
        QVERIFY(r.desktop.opened.isEmpty());
    }

    // A quick client that prints a link and never gets connected: 61 polls, then the alert.
    void neverConnected()
    {
        Road r(true, {.networkPollInterval = milliseconds(5)});
        const QString log = r.tailscale.path(QStringLiteral("quick.log"));
        const QString pidFile = r.tailscale.path(QStringLiteral("quick.pid"));
        const QString client = writeScript(r.tailscale.path(QStringLiteral("quick/tailscale")),
            QStringLiteral("echo \"$1\" >> '%1'\n"
                           "case \"$1\" in\n"
                           "  up) echo $$ > '%2'; printf 'To authenticate, visit:\\n\\n\\thttps://login.example/a/q1\\n'; exec sleep 300;;\n"
                           "  status) echo '{\"BackendState\":\"NeedsLogin\",\"Self\":{}}';;\n"
                           "  *) echo 'No serve config';;\n"
                           "esac\n").arg(log, pidFile).toUtf8());
        r.tailscale.useInstalledPaths({client});
        r.flow->signIn(std::nullopt);
        QVERIFY(r.alerts(1, 30000));
        QCOMPARE(r.alert(0).title, QStringLiteral("Устройство не появилось в сети"));
        QCOMPARE(r.alert(0).text, QStringLiteral("Проверьте подключение к интернету и повторите попытку."));
        QVERIFY(r.alert(0).buttons.isEmpty());
        QVERIFY(!r.waiting.visible());
        QCOMPARE(r.desktop.opened, QList<QUrl>{QUrl("https://login.example/a/q1")});
        QFile lines(log);
        QVERIFY(lines.open(QIODevice::ReadOnly));
        // 61 polls of the wait.
        QCOMPARE(lines.readAll().split('\n').count("status"), 61);
        // The wait gave up, and so did the sign-in: its tool is ended.
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const pid_t tool = pid.readAll().trimmed().toInt();
        QVERIFY(tool > 0);
        const auto leftover = qScopeGuard([tool] { ::kill(tool, SIGKILL); });
        QVERIFY(TailscaleDouble::waitGone(tool, 20000));
    }

    // Once the flow is gone or shut down (the app quits), a pending step ends without a word.
    void flowGoneMidRoad_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("shutDown"); // else destroyed
        QTest::newRow("state read") << "state" << false;
        QTest::newRow("sign-in") << "sign-in" << false;
        QTest::newRow("waiting for the network") << "waiting" << false;
        QTest::newRow("state read, shut down") << "state" << true;
        QTest::newRow("sign-in, shut down") << "sign-in" << true;
        QTest::newRow("waiting for the network, shut down") << "waiting" << true;
    }
    void flowGoneMidRoad()
    {
        QFETCH(QString, step);
        QFETCH(bool, shutDown);
        // The wait for the network needs the link first: no short watchdog may race a slow
        // start of the tool there.
        Road r(true, step == QLatin1String("waiting") ? quick() : quick(milliseconds(300)));
        r.tailscale.set(QStringLiteral("loginURL"), QStringLiteral("https://login.example/a/gone"));
        if (step == QLatin1String("state")) {
            r.flow->showRemoteAccess();
        } else if (step == QLatin1String("sign-in")) {
            r.tailscale.script(QStringLiteral("login"), QJsonObject{{"output", "Starting…\n"}, {"hang", true}});
            r.flow->signIn(std::nullopt);
        } else {
            r.flow->signIn(std::nullopt);
            QTRY_VERIFY_WITH_TIMEOUT(!r.desktop.opened.isEmpty(), 10000);
        }
        if (shutDown)
            r.flow->shutDown();
        else
            r.flow.reset();
        // The sign-in was given up: its tool, if it had started yet, is ended, and no slow
        // start can add a call later on.
        if (step != QLatin1String("state")) {
            QTRY_COMPARE_WITH_TIMEOUT(Tailnet::testing::signInsRunning(), 0, 30000);
            for (const QJsonObject& call : r.tailscale.calls())
                QVERIFY(TailscaleDouble::waitGone(call.value(QLatin1String("pid")).toInteger(), 20000));
        }
        // Whatever was queued has run and been delivered (or dropped) once a later task's
        // result is back; the watchdog's time has passed too.
        QVERIFY(TailscaleDouble::drainQueue());
        QTest::qWait(400);
        QVERIFY(TailscaleDouble::drainQueue());
        const qsizetype calls = r.tailscale.toolCalls().size();
        QVERIFY(TailscaleDouble::drainQueue());
        QVERIFY(r.desktop.alerts.isEmpty());
        QCOMPARE(r.tailscale.toolCalls().size(), calls); // no more polls
    }

    void copyBeforeTheFirstPollDoesNothing()
    {
        TestHome home;
        ScriptedDesktop desktop;
        Waiting waiting;
        TestHost host;
        RemoteAccessFlow flow(desktop, waiting, host);
        flow.copyRemoteAddress();
        QVERIFY(desktop.clipboard.isEmpty());
        QVERIFY(host.statusLines.isEmpty());
    }
};

KORVELA_TEST(RemoteAccessTest)
#include "tst_remote_access.moc"
