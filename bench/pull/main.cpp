// How fast PullDelegate turns a download's progress stream into texts, and how much
// memory it needs for it; and the memory a whole pull over loopback HTTP needs when
// the stream carries one enormous line. Run with `scripts/bench pull`.
#include "platform/Locations.h"
#include "models/Models.h"
#include "models/PullDelegate.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A size line of /proc/self/status in KiB ("VmHWM:" the peak resident size, "VmRSS:"
// the current one), -1 when it cannot be read.
long statusKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // Example: "VmHWM:\t   12345 kB" becomes "12345 kB" after the field and the blanks go, and
        // its first word gives 12345.
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Resets the peak resident size, so that VmHWM covers only what follows.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing "5" to clear_refs resets the peak resident size; false means it could not
    // be reset, and callers then fall back to the current size as their baseline.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A pull as Ollama streams it: the manifest, layers with their progress lines, then
// verification, the manifest write and success; as many layers as fill `bytes`.
QByteArray recordedStream(qint64 bytes, std::mt19937_64& random, qint64* lines)
{
    QByteArray stream;
    // The loop can pass `bytes` by up to one line, and three closing lines follow, so the extra
    // room keeps the buffer from growing again.
    stream.reserve(bytes + 4096);
    *lines = 0;
    auto line = [&](const QByteArray& text) {
        stream += text;
        stream += '\n';
        ++*lines;
    };
    line(R"({"status":"pulling manifest"})");
    const char* hexDigits = "0123456789abcdef";
    // Each pass adds one layer: a header line, then progress lines until the layer is done or the
    // stream has reached `bytes`.
    while (stream.size() < bytes) {
        QByteArray digest;
        for (int i = 0; i < 64; ++i)
            digest += hexDigits[random() % 16];
        // A layer's total ranges from 1,000,000 up to just under 40,001,000,000 bytes.
        const qint64 total = 1000000 + static_cast<qint64>(random() % 40000000000ULL);
        // The head is shared by the header and every progress line; the status names the layer by
        // the first 12 hex digits of its digest.
        const QByteArray head = R"({"status":"pulling )" + digest.left(12) + R"(","digest":"sha256:)" + digest
            + R"(","total":)" + QByteArray::number(total);
        line(head + "}");
        qint64 completed = 0;
        while (completed < total && stream.size() < bytes) {
            // Steps are 1 to 4,000,000 bytes, and min keeps the last step from passing `total`, so
            // the final progress line reports completed equal to total.
            completed = std::min(total, completed + 1 + static_cast<qint64>(random() % 4000000));
            line(head + R"(,"completed":)" + QByteArray::number(completed) + "}");
        }
    }
    line(R"({"status":"verifying sha256 digest"})");
    line(R"({"status":"writing manifest"})");
    line(R"({"status":"success"})");
    return stream;
}

// Delivery sizes from 1 byte to 64 KiB, spread evenly over the orders of magnitude.
std::vector<qsizetype> deliveries(qsizetype total, std::mt19937_64& random)
{
    std::uniform_real_distribution<double> exponent(0.0, 16.0);
    std::vector<qsizetype> sizes;
    qsizetype covered = 0;
    while (covered < total) {
        // The exponent is uniform on [0, 16), so sizes run from 1 to 65,535 and each power-of-two
        // band is equally likely; for example, 10.5 gives 1448. Min trims the last delivery to
        // what is left, so the sizes add up to `total`.
        const auto size = std::min<qsizetype>(total - covered, static_cast<qsizetype>(std::exp2(exponent(random))));
        sizes.push_back(std::max<qsizetype>(size, 1));
        covered += sizes.back();
    }
    return sizes;
}

struct Round {
    double seconds = 0;
    qint64 texts = 0;
    // The most bytes the delegate kept buffered after any single delivery.
    qsizetype heldMost = 0;
    // Stays -1 when /proc could not be read before or after the round.
    long peakGrowthKiB = -1;
    bool success = false;
};

Round feed(const QByteArray& stream, const std::vector<qsizetype>& sizes)
{
    Round round;
    // Keeps only the latest text, as a window showing one progress line would.
    QString shown; // what the progress window would show
    PullDelegate receiver(
        QStringLiteral("qwen3.5:35b-mlx"),
        [&](const QString& text) {
            shown = text;
            ++round.texts;
        },
        [&](const std::optional<QString>& error) { round.success = !error; });
    const bool reset = resetPeak();
    // If the peak could not be reset, the baseline is the current resident size, so the growth
    // still compares against the start of the round.
    const long before = statusKiB(reset ? "VmHWM:" : "VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    qsizetype at = 0;
    for (qsizetype size : sizes) {
        // Consecutive slices of the stream; because the sizes add up to its length, `at` ends
        // exactly at the end of the stream.
        receiver.receive(QByteArrayView(stream.constData() + at, size));
        at += size;
        round.heldMost = std::max(round.heldMost, receiver.buffered());
    }
    // Ends the stream without an error; `success` is set only by the completion callback, so it
    // stays false if that callback never runs.
    receiver.complete(std::nullopt);
    round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = statusKiB("VmHWM:");
    if (before >= 0 && after >= 0)
        round.peakGrowthKiB = std::max(0L, after - before);
    return round;
}

void run(qint64 megabytes, int rounds, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    qint64 lines = 0;
    const QByteArray stream = recordedStream(megabytes * 1000 * 1000, random, &lines);
    const std::vector<qsizetype> sizes = deliveries(stream.size(), random);
    Round best;
    for (int i = 0; i < rounds; ++i) {
        const Round r = feed(stream, sizes);
        // The fastest round supplies the time, texts and outcome, but the next two lines keep the
        // largest buffer and memory growth seen in any round, so the printed memory figures are
        // worst cases.
        if (i == 0 || r.seconds < best.seconds)
            best = r;
        best.heldMost = std::max(best.heldMost, r.heldMost);
        best.peakGrowthKiB = std::max(best.peakGrowthKiB, r.peakGrowthKiB);
    }
    std::printf("%6.1f MB, %9lld lines, %8zu deliveries: %6.2f M lines/s (%5.0f MB/s), "
                "%lld texts, outcome %s; held at most %lld bytes; peak RSS growth %ld KiB\n",
                stream.size() / 1e6, static_cast<long long>(lines), sizes.size(), lines / best.seconds / 1e6,
                stream.size() / best.seconds / 1e6, static_cast<long long>(best.texts),
                best.success ? "success" : "FAILURE", static_cast<long long>(best.heldMost), best.peakGrowthKiB);
}

// A loopback Ollama in a child process whose pull answer is one line of `bytes`
// characters, then success, as fast as the socket takes it.
pid_t serveHugeLine(qint64 bytes, int& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free loopback port, which getsockname then reads
    // back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    const pid_t child = ::fork();
    // The parent closes its copy of the listener and returns the child's pid; only the child
    // serves.
    if (child != 0) {
        ::close(listener);
        return child;
    }
    const auto send = [](int to, const QByteArray& data) {
        for (qsizetype at = 0; at < data.size();) {
            const ssize_t sent = ::write(to, data.constData() + at, size_t(data.size() - at));
            if (sent <= 0)
                return false;
            at += sent;
        }
        return true;
    };
    // Serves exactly one connection, reading the request once without parsing it.
    const int connection = ::accept(listener, nullptr, nullptr);
    char request[4096];
    (void)::read(connection, request, sizeof request);
    // Chunked transfer encoding lets the body be streamed without stating its length up front.
    send(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n");
    const QByteArray piece(1 << 20, 'x');
    bool open = true;
    // Sends 1 MiB chunks, with each size in hex; 600 MB gives 572 full chunks and a last one of
    // 214,528 bytes. Sending stops as soon as a write fails.
    for (qint64 left = bytes; left > 0 && open; left -= piece.size()) {
        const QByteArray part = piece.left(qsizetype(std::min<qint64>(left, piece.size())));
        open = send(connection, QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n");
    }
    // The leading line feed ends the huge line, so the success status arrives as a line of its
    // own.
    const QByteArray tail = "\n{\"status\":\"success\"}\n";
    if (open)
        send(connection, QByteArray::number(tail.size(), 16) + "\r\n" + tail + "\r\n0\r\n\r\n");
    ::close(connection);
    // _exit keeps the forked child from running the parent's exit handlers or flushing its
    // inherited stdio buffers.
    _exit(0);
}

void runHugeLine(QCoreApplication& app, qint64 megabytes)
{
    int port = 0;
    const pid_t server = serveHugeLine(megabytes * 1000 * 1000, port);
    Locations where = Locations::current();
    where.ollamaBase = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    Locations::install(where);
    const bool reset = resetPeak();
    const long before = statusKiB(reset ? "VmHWM:" : "VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    // Starts as "none", so a loop that ended without the callback reads differently from a
    // success, which the callback reports as nullopt.
    std::optional<QString> outcome = QStringLiteral("none");
    Models::pull(
        QStringLiteral("m"), &app, [](const QString&) {},
        [&](const std::optional<QString>& error) {
            outcome = error;
            app.quit();
        });
    // Returns once the completion callback calls quit.
    app.exec();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = statusKiB("VmHWM:");
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::printf("%6lld MB in one line over loopback HTTP: %6.2f s, outcome %s, peak RSS growth %ld KiB\n",
                static_cast<long long>(megabytes), seconds, outcome ? qPrintable(*outcome) : "success",
                before >= 0 && after >= 0 ? std::max(0L, after - before) : -1L);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 megabytes = 100;
    int rounds = 5;
    std::uint64_t seed = 20240611;
    const QStringList args = app.arguments();
    // Arguments are read in name–value pairs; unknown names are skipped together with their value,
    // and a last unpaired argument is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--megabytes"))
            megabytes = std::max(1LL, args[i + 1].toLongLong());
        else if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--seed"))
            seed = args[i + 1].toULongLong();
    }
    std::printf("bench_pull: best of %d rounds, seed %llu\n", rounds, static_cast<unsigned long long>(seed));
    // The first run uses a tenth of the size, for example 10 MB out of 100, but never less than 1
    // MB.
    run(std::max(1LL, megabytes / 10), rounds, seed);
    run(megabytes, rounds, seed);
    // The single-line test always uses 600 MB, whatever --megabytes says.
    runHugeLine(app, 600);
    return 0;
}
