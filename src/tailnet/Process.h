#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include <sys/types.h>

// Child processes of the private-network code, run without Qt so that any thread may
// run them and the limits hold exactly.
namespace Tailnet::detail {

struct Outcome {
    bool started = false;
    // Exit code, or the number of the signal that ended the process.
    int status = 127;
    // The limit passed (or the app began to quit) and the process was signalled.
    bool stopped = false;
    // The output grew past its limit: the process was ended as at its time limit, and
    // what it said is no answer (later pieces were not handed on).
    bool overflowed = false;
};

// Read: standard output and error come on pipes of their own, each piece handed to
// `chunks` as it is read. Discard: both go to the null device.
enum class Output { Read, Discard };

// How much a tool may say in one call, both streams together. The largest sound answer
// is "status --json", which lists every peer at about 2 KB each: room for thousands.
inline constexpr qsizetype outputLimit = 16 * 1024 * 1024;

// A limit for a process that may run as long as it likes (still ended when the app quits).
inline constexpr std::chrono::milliseconds noLimit = std::chrono::hours(24 * 365);

// Receives each piece of output as it is read, and which stream it came from, on the
// thread running execute(). Returning true ends the process now, as the limit would.
using Chunks = std::function<bool(const QByteArray& chunk, bool standardError)>;

// Runs `program` in its own process group. With Read, standard output and error are
// read on two pipes to their ends before the process is reaped; `chunks`, when given,
// sees every piece as it arrives. At `limit` the group gets SIGTERM, and SIGKILL
// `grace` later (at once when `grace` is zero). Stops early the same way when the app is
// quitting, once `abandoned` (asked every 100 ms or so) says nobody waits for the outcome
// any more, or once more than `maxOutput` bytes have come (`overflowed`); the rest is read
// and dropped until the pipes close.
Outcome execute(const QString& program, const QStringList& args, std::chrono::milliseconds limit,
                std::chrono::milliseconds grace, Output output, const Chunks& chunks = {},
                const std::function<bool()>& abandoned = {}, qsizetype maxOutput = outputLimit);

// Starts `program` in a session of its own with standard input from the null device
// and standard output and error on `outputFd`. Does not wait.
std::optional<pid_t> spawnDetached(const QString& program, const QStringList& args, int outputFd);

// Set once the app is quitting: running children are ended, no new ones are started.
bool quitting();
void beginQuitting();

} // namespace Tailnet::detail
