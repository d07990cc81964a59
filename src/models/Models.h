#pragma once

#include "platform/PlatformProfile.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

class QNetworkReply;
class QObject;

// Which language models the backend wants, which Ollama has, and downloading the
// difference. Nothing here shows anything: the model dialog words the outcomes.
namespace Models {

// One required model: its Ollama tag as configured, and what it is for, for the user.
struct Needed {
    QString name;
    QString purpose;
    friend bool operator==(const Needed&, const Needed&) = default;
};

// A settings key the app looks at and the purpose of the model it names.
struct Purpose {
    QStringView key;
    QStringView purpose;
};

// The settings keys, in the order they are read.
extern const std::array<Purpose, 6> purposes;
// What the backend is taken to want when its own configuration cannot be learned: the
// platform's fallback models, each with its purpose.
QList<Needed> fallback(const PlatformProfile& platform = PlatformProfile::running());

// The models the backend's settings name (bearer password from secrets.env), never
// empty: the fallback list when there is no password, no answer or nothing usable.
// Reported at once without a password, otherwise on the main thread; nothing is
// reported once `context` is gone.
void wanted(QObject* context, std::function<void(const QList<Needed>&)> done);
// The model names Ollama lists, possibly none (also for any failure).
void installed(QObject* context, std::function<void(const QStringList&)> done);
// The needed entries, in order, that nothing installed satisfies. A bare wanted name is
// satisfied by the same name with ":latest"; not the other way round.
QList<Needed> missing(const QList<Needed>& needed, const QStringList& installed);

// The readers behind wanted and installed, for an answer's body.
QList<Needed> neededFromSettings(const QByteArray& body);
QStringList namesFromTags(const QByteArray& body);

// A download may stream for this long in all; then it ends as timed out.
inline constexpr std::chrono::milliseconds pullLimit = std::chrono::hours(24);
// Progress reaches the screen at most this often: a few times a second.
inline constexpr std::chrono::milliseconds progressPace{250};

using Progress = std::function<void(const QString&)>;
using Done = std::function<void(const std::optional<QString>&)>;

// Asks Ollama to download `name` and returns the running download; aborting it ends the
// download through `done` like any transport failure. The answer is read in bounded
// slices from the event loop; a peer faster than that is held up by the socket.
// `progress` gets the newest progress line's short text at once for the first line,
// then at most once per `progressEvery`, and once more just before `done` when a newer
// text was still waiting; `done` comes once: none on success, else Ollama's error text
// or the transport failure's description, or a sentence saying that the answer was no
// download (an error status, a line no progress line could be, or no "success" from
// Ollama). Both arrive on the main thread, never once `context` is gone.
QPointer<QNetworkReply> pull(const QString& name, QObject* context, Progress progress, Done done,
                             std::chrono::milliseconds limit = pullLimit,
                             std::chrono::milliseconds progressEvery = progressPace);

} // namespace Models
