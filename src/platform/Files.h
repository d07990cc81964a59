#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Whole file as UTF-8 text; none when missing, unreadable or not valid UTF-8.
std::optional<QString> readUtf8File(const QString& path);
// UTF-8 text of the bytes; none when they are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// Replaces `path` with `bytes` in one step: a new file in the same folder, created with
// `permissions` (octal, e.g. 0600) from the start, then renamed over the old one. The
// old file stays untouched when anything fails; errno then tells why.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, int permissions);
// The same, but never in place of anything: false with errno EEXIST when `path` is taken.
// Where the system allows (Linux), the file has no name until it is whole, so a process
// killed while writing it leaves nothing in the folder.
bool writeNewFileAtomically(const QString& path, const QByteArray& bytes, int permissions);

// A file that holds a secret. When group or others have rights to it and it is this
// user's, they lose them first.
struct SecretFile {
    enum class State {
        Missing,    // no such file
        NotAFile,   // a folder, a device, a pipe, or a link not followed: never read
        Unreadable, // could not be opened or read, or larger than the limit
        Read,
    };
    State state = State::Missing;
    QByteArray bytes;
    // Read, and only its owner, this user, has rights to it now. False when it is someone
    // else's or its rights could not be narrowed (a file system that keeps its own).
    bool privateNow = false;
    // Read, and this user's.
    bool ours = false;
    // Reached through a symbolic link.
    bool throughLink = false;
};
enum class SecretLinks {
    Refuse,           // a link is never followed (NotAFile)
    Follow,           // followed wherever it is
    InPrivateFolder,  // followed only when the folder holding it is this user's alone
};
SecretFile readSecretFile(const QString& path, qint64 limit, SecretLinks links = SecretLinks::Refuse);

// Removes what an atomic write into `folder` left when its process was killed halfway:
// this user's hidden temporary files named "." + a name ending in `nameEnding` + "."
// and six letters or digits. Links and other files are left alone. How many went.
int removeUnfinishedWrites(const QString& folder, const QString& nameEnding);

// Makes `folder` its owner's alone: created 0700 when missing (missing parents as
// usual), else brought to 0700 when others may enter it; and every regular file directly
// in it loses the rights of group and others. Nothing is reached through a symbolic link
// inside it. False when the folder is not there or not private afterwards.
bool makeFolderPrivate(const QString& folder);

// Makes sure `path` is a regular file: created 0600 when missing, an existing one loses
// the rights of group and others where the file system allows; never through a symbolic
// link. Its size, or none when it is no regular file or cannot be opened for writing.
std::optional<qint64> createPrivately(const QString& path);

// Why a write failed (errno), as a few Russian words for a sentence: "на диске нет места".
QString writeFailureReason(int error);

// The text written to `path` from byte `from` on, at most its last `maxChars` characters,
// decoded leniently (a broken byte becomes U+FFFD and spoils nothing else). Reads at
// most a few bytes per character, never the whole file.
QString readLogTail(const QString& path, qint64 from, qsizetype maxChars);

// Logs are appended across runs; one over `limit` bytes is moved aside to "<path>.1"
// (replacing an older one), so a new one starts. Failures are ignored.
void setAsideLargeLog(const QString& path, qint64 limit);
// A few megabytes: enough for the last runs, small enough to open in any viewer.
inline constexpr qint64 logLimit = 4 * 1024 * 1024;
