#include "tailnet/Tailnet.h"

#include "platform/Files.h"
#include "tailnet/Process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace Tailnet {
namespace detail {
// One sign-in: its attempts, the watchdog and the handle share this.
struct SignIn {
    QPointer<QObject> receiver;
    std::optional<QString> server;
    std::function<void(SignInOutcome)> done;

    std::mutex lock;
    // A link was delivered: the tool is left running for the browser.
    bool linkOpened = false;
    bool delivered = false;
    // Given up by the app: the tool is ended and nothing more is delivered.
    bool abandoned = false;
    bool over = false;
};
} // namespace detail

namespace {
using detail::SignIn;

// A sign-in tool still running when the app quits gets this long after the termination
// signal before it is killed.
constexpr std::chrono::milliseconds signInGrace{1000};

// The client is still signed in elsewhere and has to log out first.
bool needsLogout(const QString& text)
{
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("logout")) || lower.contains(QLatin1String("different"))
        || lower.contains(QLatin1String("already logged in"));
}

// The first delivery of a sign-in wins; later ones are dropped. Any thread.
void deliverOnce(const std::shared_ptr<SignIn>& signIn, SignInOutcome outcome)
{
    {
        const std::lock_guard guard(signIn->lock);
        if (signIn->delivered || signIn->abandoned)
            return;
        signIn->delivered = true;
        if (outcome.kind == SignInOutcome::Kind::Link || outcome.kind == SignInOutcome::Kind::Approval)
            signIn->linkOpened = true;
    }
    detail::deliver(signIn->receiver, [signIn, outcome = std::move(outcome)] {
        {
            // Given up between the post and its turn on the main thread.
            const std::lock_guard guard(signIn->lock);
            if (signIn->abandoned)
                return;
        }
        signIn->done(outcome);
    });
}

SignInOutcome failed(const QString& reason)
{
    return {SignInOutcome::Kind::Failed, std::nullopt, reason};
}

// An own server reached over plain HTTP gives an "http://" link on that server; such a
// link is trusted only for the server the user typed, never for any other host.
bool onOwnPlainServer(const QUrl& link, const std::optional<QString>& server)
{
    if (!server || server->isEmpty())
        return false;
    const QUrl own(server->trimmed());
    return own.scheme() == QLatin1String("http") && link.scheme() == QLatin1String("http")
        && !own.host().isEmpty() && link.host().compare(own.host(), Qt::CaseInsensitive) == 0
        && link.port(80) == own.port(80);
}

// The link of a line of output: its first word that is one.
std::optional<QUrl> linkIn(const QString& line, const std::optional<QString>& server)
{
    for (const QString& word : words(line)) {
        if (auto link = httpsLink(word))
            return link;
        if (word.startsWith(QLatin1String("http://"))) {
            const QUrl url(word, QUrl::StrictMode);
            if (url.isValid() && onOwnPlainServer(url, server))
                return url;
        }
    }
    return std::nullopt;
}

// The administrator's page the tool named after its approval words, once its line is
// complete.
std::optional<QUrl> approvalIn(const QString& soFar, const std::optional<QString>& server)
{
    const QStringList lines = soFar.split(QLatin1Char('\n'));
    bool announced = false;
    // The last piece has no line break after it yet: it may be a link cut short.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (announcesApproval(lines[i]))
            announced = true;
        else if (announced)
            if (std::optional<QUrl> link = linkIn(lines[i], server))
                return link;
    }
    return std::nullopt;
}

// The flags one attempt adds to "up".
struct Flags {
    bool reset = false;
    bool forceReauth = false;
};

QStringList signInArguments(const std::optional<QString>& server, Flags flags)
{
    QStringList args{QStringLiteral("up"), QStringLiteral("--accept-routes=false")};
    if (server && !server->isEmpty())
        args << QStringLiteral("--login-server") << *server;
    if (flags.reset)
        args << QStringLiteral("--reset");
    if (flags.forceReauth)
        args << QStringLiteral("--force-reauth");
    return args;
}

// The tool could not reach its daemon.
bool daemonUnreachable(const QString& output)
{
    return output.contains(QLatin1String("failed to connect to local"));
}

// Sign-in readers still running; the app waits for them as it quits (they end their
// tools then), so none outlives the application object.
std::mutex readersLock;
std::condition_variable readersGone;
int readers = 0;

void endReaders()
{
    detail::beginQuitting();
    std::unique_lock guard(readersLock);
    readersGone.wait_for(guard, std::chrono::seconds(10), [] { return readers == 0; });
}

// The attempts of one sign-in, on a thread of their own: the output is read as it comes
// (the tool waits for the browser). A refusal that names the flag the tool wants is
// retried with it; one that asks for a logout is retried once after logout(). Chunks and
// the end of each process arrive on this one thread, so `collected` needs no lock; what
// the watchdog also sees is guarded by the sign-in's.
void attempts(const std::shared_ptr<SignIn>& signIn)
{
    Flags flags;
    flags.reset = signIn->server && !signIn->server->isEmpty();
    bool loggedOut = false;
    // Each retry adds something, so this ends: at most reset, reauth and one logout.
    for (int attempt = 0; attempt < 4; ++attempt) {
        {
            const std::lock_guard guard(signIn->lock);
            if (signIn->abandoned)
                return;
        }
        const std::optional<detail::Invocation> call =
            detail::invocation(signInArguments(signIn->server, flags));
        if (!call) {
            deliverOnce(signIn, failed(noAnswerReason()));
            return;
        }
        QString collected;
        // Read pieces may end inside a link or a character: only whole lines of each
        // stream are looked at.
        QByteArray unfinished[2];
        // The tool's approval words came: the next link is the administrator's page.
        bool approvalNext = false;
        const auto onChunk = [&](const QByteArray& chunk, bool standardError) {
            QByteArray& pending = unfinished[standardError ? 1 : 0];
            pending += chunk;
            const qsizetype end = pending.lastIndexOf('\n');
            if (end < 0)
                return false;
            const std::optional<QString> text = decodeUtf8(pending.left(end + 1));
            pending.remove(0, end + 1);
            if (!text)
                return false;
            collected += *text;
            for (const QString& line : text->split(QLatin1Char('\n'))) {
                if (announcesApproval(line)) {
                    approvalNext = true;
                    continue;
                }
                std::optional<QUrl> link = linkIn(line, signIn->server);
                if (!link)
                    continue;
                if (approvalNext) {
                    approvalNext = false;
                    detail::noteApprovalLink(*link);
                    // Already signed in: the approval is all that is left to wait for.
                    deliverOnce(signIn, {SignInOutcome::Kind::Approval, std::move(link), QString()});
                    continue;
                }
                {
                    const std::lock_guard guard(signIn->lock);
                    if (signIn->linkOpened || signIn->delivered)
                        continue;
                }
                deliverOnce(signIn, {SignInOutcome::Kind::Link, std::move(link), QString()});
            }
            return false;
        };
        // Once the watchdog or the app has given up, the tool has nobody to wait for.
        const auto givenUp = [&signIn] {
            const std::lock_guard guard(signIn->lock);
            return signIn->abandoned || (signIn->delivered && !signIn->linkOpened);
        };
        const detail::Outcome outcome = detail::execute(call->program, call->arguments, detail::noLimit, signInGrace,
                                                        detail::Output::Read, onChunk, givenUp);
        // A tool that would not stop talking gave no answer to act on.
        if (!outcome.started || outcome.overflowed) {
            deliverOnce(signIn, failed(noAnswerReason()));
            return;
        }
        // The last lines need not end with a line break.
        for (const QByteArray& rest : unfinished)
            collected += decodeUtf8(rest).value_or(QString());
        {
            const std::lock_guard guard(signIn->lock);
            if (signIn->linkOpened || signIn->delivered || signIn->abandoned)
                return;
        }
        if (detail::quitting())
            return;
        if (outcome.status == 0) {
            // Already signed in with these settings: nothing to do in the browser.
            deliverOnce(signIn, {SignInOutcome::Kind::Done, std::nullopt, QString()});
            return;
        }
        if (accessDenied(collected)) {
            deliverOnce(signIn, {SignInOutcome::Kind::AccessDenied, std::nullopt, QString()});
            return;
        }
        if (collected.contains(QLatin1String("--force-reauth")) && !flags.forceReauth) {
            flags.reset = flags.forceReauth = true;
            continue;
        }
        if (collected.contains(QLatin1String("--reset")) && !flags.reset) {
            flags.reset = true;
            continue;
        }
        if (needsLogout(collected) && !loggedOut) {
            loggedOut = true;
            logout();
            continue;
        }
        if (daemonUnreachable(collected)) {
            deliverOnce(signIn, failed(noAnswerReason()));
            return;
        }
        deliverOnce(signIn, failed(toolFailure(QStringLiteral("Программа частной сети отказалась начать вход."), collected)));
        return;
    }
    deliverOnce(signIn, failed(noAnswerReason()));
}

// The private key file of one join: created owner-only in the key folder, removed
// when the join ends however it ends.
class KeyFile {
public:
    explicit KeyFile(const QString& key)
    {
        const QString folder = keyFolder();
        if (!QDir().mkpath(folder))
            return;
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        file.setFileTemplate(QDir(folder).filePath(QStringLiteral("join-key-XXXXXX")));
        // QTemporaryFile creates the file with owner-only permissions.
        if (!file.open())
            return;
        const QByteArray bytes = key.toUtf8();
        ok = file.write(bytes) == bytes.size() && file.flush();
        file.close();
    }
    bool written() const { return ok; }
    QString path() const { return file.fileName(); }

private:
    QTemporaryFile file;  // removed with this object
    bool ok = false;
};

enum class KeyVerdict { invalid, expired, used, timeout, other };

KeyVerdict keyVerdict(const QString& text)
{
    // The real refusals: the vendor's service speaks of an "API key", headscale of a
    // "pre auth key" or an "authkey" that is revoked, invalid, expired or used.
    if (text.contains(QLatin1String("pre auth key")) || text.contains(QLatin1String("preauth"))
        || text.contains(QLatin1String("API key")) || text.contains(QLatin1String("invalid authkey"))
        || text.contains(QLatin1String("authkey revoked")))
        return KeyVerdict::invalid;
    if (text.contains(QLatin1String("authkey")) && text.contains(QLatin1String("expired")))
        return KeyVerdict::expired;
    if (text.contains(QLatin1String("authkey")) && text.contains(QLatin1String("used")))
        return KeyVerdict::used;
    if (text.isEmpty() || text.contains(QLatin1String("context canceled")))
        return KeyVerdict::timeout;
    return KeyVerdict::other;
}
} // namespace

QString noAnswerReason()
{
    return QStringLiteral("Программа частной сети не отвечает. Убедитесь, что она установлена и запущена, затем повторите попытку.");
}

QString keyFolder()
{
    return QFileInfo(stateFile()).absolutePath();
}

void removeLeftoverKeyFiles()
{
    // Matched by hand: a name filter compiles a regular expression, which costs the app
    // some 400 KB of resident memory for the rest of its run for this one look at start-up.
    const QDir folder(keyFolder());
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(QLatin1String("join-key-")))
            QFile::remove(folder.filePath(name));
    }
}

QStringList words(const QString& text)
{
    QStringList found;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool space = i == text.size() || text.at(i).isSpace();
        if (space && start >= 0) {
            found << text.mid(start, i - start);
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return found;
}

std::optional<QUrl> httpsLink(const QString& word)
{
    if (!word.startsWith(QLatin1String("https://")))
        return std::nullopt;
    const QUrl url(word, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

bool announcesApproval(const QString& line)
{
    return line.contains(QLatin1String("To approve your machine"), Qt::CaseInsensitive);
}

void SignInHandle::giveUp() const
{
    if (!signIn)
        return;
    const std::lock_guard guard(signIn->lock);
    signIn->abandoned = true;
}

bool SignInHandle::over() const
{
    if (!signIn)
        return true;
    const std::lock_guard guard(signIn->lock);
    return signIn->over;
}

SignInHandle login(QObject* receiver, const std::optional<QString>& server, std::function<void(SignInOutcome)> done,
                   std::chrono::milliseconds watchdog)
{
    if (!receiver || !done)
        return {};
    auto signIn = std::make_shared<SignIn>();
    signIn->receiver = receiver;
    signIn->server = server;
    signIn->done = std::move(done);

    // Silent once anything was delivered. It runs on the main thread, where `done` is
    // called.
    QTimer::singleShot(watchdog, receiver, [signIn] {
        {
            const std::lock_guard guard(signIn->lock);
            if (signIn->delivered || signIn->abandoned)
                return;
            signIn->delivered = true;
        }
        signIn->done(failed(noAnswerReason()));
    });

    {
        const std::lock_guard guard(readersLock);
        static const bool waitAtQuit = (qAddPostRoutine(endReaders), true);
        Q_UNUSED(waitAtQuit);
        ++readers;
    }
    SignInHandle handle(signIn);
    std::thread([signIn]() mutable {
        attempts(signIn);
        {
            const std::lock_guard guard(signIn->lock);
            signIn->over = true;
        }
        // The shared state goes before the count does, so nothing of it is left once the
        // app stops waiting.
        signIn.reset();
        const std::lock_guard guard(readersLock);
        --readers;
        readersGone.notify_all();
    }).detach();
    return handle;
}

namespace testing {
int signInsRunning()
{
    const std::lock_guard guard(readersLock);
    return readers;
}
} // namespace testing

JoinOutcome connect(const Enroll::Payload& payload, int limitSeconds)
{
    if (!cli())
        return {JoinOutcome::Verdict::Undecided, noToolFailure()};
    forgetApprovalLink();
    // The key never stands on a command line, where every local user could read it.
    const KeyFile key(payload.authkey);
    if (!key.written())
        return {JoinOutcome::Verdict::Undecided,
                QStringLiteral("Не удалось подготовить подключение: папка данных программы недоступна для записи.")};
    QStringList args{QStringLiteral("up"),
                     QStringLiteral("--login-server"),
                     payload.loginServer,
                     QStringLiteral("--auth-key=file:") + key.path(),
                     QStringLiteral("--accept-routes=false"),
                     QStringLiteral("--reset")};
    if (payload.hostname && !payload.hostname->isEmpty())
        args << QStringLiteral("--hostname") << *payload.hostname;

    // In a network whose administrator approves new computers the tool names the page for
    // that and waits: the key has been taken by then, and the wait is the caller's.
    const std::optional<QString> server = payload.loginServer;
    const auto approval = [server](const QString& soFar) { return approvalIn(soFar, server); };
    const Enough approvalNamed = [approval](const QString& soFar) { return approval(soFar).has_value(); };
    Result joined = run(args, limitSeconds, approvalNamed);
    if (joined.status != 0 && !approval(joined.output) && joined.output.contains(QLatin1String("--force-reauth"))) {
        // Connected to another network: the real tool changes servers only when told to.
        args << QStringLiteral("--force-reauth");
        joined = run(args, limitSeconds, approvalNamed);
    }
    if (joined.status != 0 && !approval(joined.output) && needsLogout(joined.output)) {
        logout();
        joined = run(args, limitSeconds, approvalNamed);
    }
    if (const std::optional<QUrl> link = approval(joined.output)) {
        detail::noteApprovalLink(*link);
        return {JoinOutcome::Verdict::Joined, QString()};
    }
    if (joined.status == 0)
        return {JoinOutcome::Verdict::Joined, QString()};
    // The tool may report an error although the computer did get in, but only the code's
    // own network counts: a computer still in its old one has not joined.
    if (state().connected) {
        const std::optional<QString> server = controlURL();
        if (server && sameServer(*server, payload.loginServer))
            return {JoinOutcome::Verdict::Joined, QString()};
    }
    if (accessDenied(joined.output))
        return {JoinOutcome::Verdict::AccessDenied, QString()};
    const KeyVerdict verdict = keyVerdict(toolText(joined.output));
    const bool spent = verdict == KeyVerdict::invalid || verdict == KeyVerdict::expired || verdict == KeyVerdict::used;
    return {spent ? JoinOutcome::Verdict::Rejected : JoinOutcome::Verdict::Undecided, joinFailure(joined.output)};
}

QString noToolFailure()
{
    return QStringLiteral("Tailscale не установлен — подключаться к сети нечем. Установите Tailscale и откройте код снова.");
}

QString joinFailure(const QString& output)
{
    const QString text = toolText(output);
    switch (keyVerdict(text)) {
    case KeyVerdict::invalid:
        return QStringLiteral("Код недействителен — скорее всего, уже использован. Запросите новый");
    case KeyVerdict::expired:
        return Enroll::message(Enroll::Failure::expired);
    case KeyVerdict::used:
        return Enroll::message(Enroll::Failure::used);
    case KeyVerdict::timeout:
        return QStringLiteral("Шлюз не ответил за отведённое время. Проверьте адрес и доступность сервера.");
    case KeyVerdict::other:
        break;
    }
    if (daemonUnreachable(text))
        return noAnswerReason();
    return toolFailure(QStringLiteral("Подключиться не удалось. Программа частной сети ответила:"), output);
}

Change logout()
{
    const Result result = run({QStringLiteral("logout")});
    if (accessDenied(result.output))
        return {Change::Outcome::AccessDenied, result.output};
    return {result.status == 0 ? Change::Outcome::Done : Change::Outcome::Failed, result.output};
}

} // namespace Tailnet
