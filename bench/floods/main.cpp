// Hostile peers on loopback against the real readers: an endless pull stream at
// loopback speed, a 100 MB device list, a 100 MB access key and a Tailscale tool that
// prints 100 MB. For each: the peak memory, the longest the event loop went without a
// turn, and how soon the outcome came; for the stream also how soon "Прервать" (an
// abort) and SIGTERM end it. Run: scripts/bench floods [SECONDS]
#include "devices/DeviceApi.h"
#include "models/Models.h"
#include "platform/Background.h"
#include "platform/Signals.h"
#include "support/FloodServer.h"
#include "support/PeakMemory.h"
#include "support/TailscaleDouble.h"
#include "support/TestHome.h"
#include "tailnet/Tailnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {
constexpr qint64 hundredMegabytes = 100LL * 1000 * 1000;

// Turns of the event loop while a flood runs: a 10 ms timer notes the longest gap.
class LoopWatch : public QObject {
public:
    LoopWatch()
    {
        since.start();
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, this, [this] {
            longest = std::max(longest, since.restart());
        });
        tick.start();
    }
    qint64 longestGapMs() const { return std::max(longest, since.elapsed()); }

private:
    QTimer tick;
    QElapsedTimer since;
    qint64 longest = 0;
};

struct Figures {
    const char* name;
    double seconds = 0;      // until the outcome came
    qint64 longestGapMs = 0; // of the event loop meanwhile
    qint64 peakBytes = 0;
    qint64 sent = -1;        // what the peer got out
    QString outcome;
};

void print(const Figures& f)
{
    std::printf("%-34s %8.2f s %8lld ms %8.1f MB %10s  %s\n", f.name, f.seconds, static_cast<long long>(f.longestGapMs),
                f.peakBytes / 1e6, f.sent < 0 ? "—" : qPrintable(QString::number(f.sent / 1e6, 'f', 1) + " MB"),
                qPrintable(f.outcome));
}

// Runs `start` (which calls its argument once the outcome is known) in an event loop of
// its own and measures it.
Figures measure(const char* name, const std::function<void(std::function<void(QString)>)>& start)
{
    Figures figures{name};
    PeakMemory::reset();
    QEventLoop loop;
    LoopWatch watch;
    QElapsedTimer clock;
    clock.start();
    start([&](const QString& outcome) {
        figures.outcome = outcome;
        loop.quit();
    });
    loop.exec();
    figures.seconds = double(clock.nsecsElapsed()) / 1e9;
    figures.longestGapMs = watch.longestGapMs();
    figures.peakBytes = PeakMemory::peakBytes();
    return figures;
}

FloodServer::Body pullStream()
{
    return {"application/x-ndjson", "{\"status\":\"pulling manifest\"}\n",
            "{\"status\":\"pulling 6a0746a1ec1a\",\"digest\":\"sha256:6a0746a1ec1aa\",\"total\":4683073952,"
            "\"completed\":2341536976}\n",
            {}, -1};
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int floodSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TailscaleDouble tailscale;
    tailscale.useInstalledClient();
    TestHome home;
    home.writeData(QStringLiteral("secrets.env"), "APP_AUTH_TOKEN=bench\n");
    QObject receiver;

    std::printf("bench_floods: each flood against the real reader; the stream runs %d s before it is stopped\n",
                floodSeconds);
    std::printf("%-34s %10s %11s %11s %10s  %s\n", "", "until done", "loop gap", "peak RSS", "peer sent", "outcome");

    {
        const QByteArray entry = "{\"id\":\"d\",\"name\":\"Телефон\",\"last_seen_at\":1700000000},";
        FloodServer backend({"application/json", "[", entry, "{\"id\":\"e\",\"name\":\"x\"}]", hundredMegabytes / entry.size()});
        home.update([&](Locations& l) { l.serverURL = backend.url(); });
        Figures f = measure("device list of 100 MB", [&](auto done) {
            inBackground<QList<DeviceEntry>>(&receiver, [] { return listDevices(); },
                                             [done](QList<DeviceEntry> list) { done(QStringLiteral("%1 devices").arg(list.size())); });
        });
        f.sent = backend.sent();
        print(f);
    }
    {
        const QByteArray piece(1000, 'A');
        FloodServer backend({"application/json", "{\"id\":\"k\",\"token\":\"", piece, "\"}", hundredMegabytes / piece.size()});
        home.update([&](Locations& l) { l.serverURL = backend.url(); });
        Figures f = measure("access key of 100 MB", [&](auto done) {
            inBackground<std::optional<IssuedDevice>>(&receiver, [] { return issueDevice(QStringLiteral("iPhone")); },
                                                      [done](std::optional<IssuedDevice> issued) {
                                                          done(issued ? QStringLiteral("a key") : QStringLiteral("no key"));
                                                      });
        });
        f.sent = backend.sent();
        print(f);
    }
    {
        tailscale.script(QStringLiteral("status"), QJsonObject{{"bytes", hundredMegabytes}});
        print(measure("tool printing 100 MB", [&](auto done) {
            Tailnet::async<Tailnet::State>(&receiver, [] { return Tailnet::state(); }, [done](Tailnet::State state) {
                done(state.installed && !state.connected && !state.name ? QStringLiteral("installed, nothing else")
                                                                       : QStringLiteral("unexpected state"));
            });
        }));
    }

    FloodServer ollama(pullStream());
    home.update([&](Locations& l) { l.ollamaBase = ollama.url(); });
    QPointer<QNetworkReply> task;
    QElapsedTimer stopped;
    Figures flood = measure("endless pull stream, then abort", [&](auto done) {
        task = Models::pull(QStringLiteral("m"), &receiver, [](const QString&) {}, [&, done](const std::optional<QString>& error) {
            done(QStringLiteral("ended %1 ms after the abort (%2)").arg(stopped.elapsed()).arg(error.value_or(QStringLiteral("success"))));
        });
        QTimer::singleShot(floodSeconds * 1000, &receiver, [&] {
            stopped.start();
            if (task)
                task->abort();
        });
    });
    flood.sent = ollama.sent();
    print(flood);
    std::printf("%-34s %8.1f MB/s read by the app\n", "", ollama.sent() / 1e6 / floodSeconds);

    // The app's own way: SIGTERM through the signal socket ends the main event loop.
    FloodServer again(pullStream());
    home.update([&](Locations& l) { l.ollamaBase = again.url(); });
    quitOnTerminationSignals();
    PeakMemory::reset();
    LoopWatch watch;
    Models::pull(QStringLiteral("m"), &receiver, [](const QString&) {}, [](const std::optional<QString>&) {});
    QElapsedTimer signalled;
    QTimer::singleShot(floodSeconds * 1000, &receiver, [&] {
        signalled.start();
        ::kill(::getpid(), SIGTERM);
    });
    app.exec();
    Figures quit{"endless pull stream, then SIGTERM"};
    quit.seconds = floodSeconds + double(signalled.nsecsElapsed()) / 1e9;
    quit.longestGapMs = watch.longestGapMs();
    quit.peakBytes = PeakMemory::peakBytes();
    quit.sent = again.sent();
    quit.outcome = QStringLiteral("the event loop ended %1 ms after the signal").arg(signalled.elapsed());
    print(quit);
    return 0;
}
