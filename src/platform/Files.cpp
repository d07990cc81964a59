/*
 * File helpers: strict and lenient UTF-8 reads, a guarded reader for secret files, private folders
 * and files, log rotation, and writes that appear complete or not at all. The secret, folder and
 * private-file helpers check and change rights through a descriptor they opened, or relative to an
 * opened folder, so both steps act on the same object. Owners are compared with the effective user
 * id, and rights are narrowed only by removing the bits of group and others. Both atomic writes go
 * through writeAtomically, and errno carries any failure on to writeFailureReason.
 */
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    // Stateless: a sequence cut off at the end of the bytes counts as an error instead of waiting
    // for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> readUtf8File(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return decodeUtf8(file.readAll());
}

QString readLogTail(const QString& path, qint64 from, qsizetype maxChars)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    // UTF-8 needs at most four bytes per character.
    const qint64 start = std::max({from, qint64(0), size - qint64(maxChars) * 4});
    // Nothing written since from, or a failed seek, gives empty text.
    if (start >= size || !file.seek(start))
        return {};
    // A character cut at the start decodes as U+FFFD, and right() then keeps only the last
    // maxChars UTF-16 units.
    QString text = QString::fromUtf8(file.read(size - start));
    return text.right(maxChars);
}

namespace {
constexpr mode_t othersRights = S_IRWXG | S_IRWXO;

bool ours(const struct stat& info)
{
    return info.st_uid == ::geteuid();
}

// Takes group and others' rights from the open file `fd`; true when it has none now.
bool narrow(int fd, const struct stat& info)
{
    if ((info.st_mode & othersRights) == 0)
        return true;
    // Only this user's file is changed; 07777 keeps the owner, setuid, setgid and sticky bits and
    // drops the file-type bits of st_mode.
    return ours(info) && ::fchmod(fd, info.st_mode & ~othersRights & 07777) == 0;
}
} // namespace

namespace {
// The folder that holds `path` is this user's and nobody else may enter or change it.
bool inPrivateFolder(const QString& path)
{
    struct stat folder {};
    return ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) == 0
        && S_ISDIR(folder.st_mode) && ours(folder) && (folder.st_mode & othersRights) == 0;
}
} // namespace

SecretFile readSecretFile(const QString& path, qint64 limit, SecretLinks links)
{
    SecretFile secret;
    const QByteArray name = QFile::encodeName(path);
    struct stat entry {};
    // lstat looks at the entry itself, so throughLink is known even when the link is not followed
    // below.
    const bool there = ::lstat(name.constData(), &entry) == 0;
    secret.throughLink = there && S_ISLNK(entry.st_mode);
    const bool follow = links == SecretLinks::Follow || (links == SecretLinks::InPrivateFolder && inPrivateFolder(path));
    // Without follow, O_NOFOLLOW makes open fail on a link; O_NONBLOCK keeps opening a pipe from
    // blocking before fstat can reject it.
    const int fd = ::open(name.constData(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A refused link ends as NotAFile through the lstat result; other failures, such as EACCES
        // on a regular file, are Unreadable.
        if (errno == ENOENT || errno == ENOTDIR)
            secret.state = SecretFile::State::Missing; // a link to nothing as well
        else if (there && !S_ISREG(entry.st_mode))
            secret.state = SecretFile::State::NotAFile;
        else
            secret.state = SecretFile::State::Unreadable;
        return secret;
    }
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    // The opened object is checked again, since the entry may have changed after lstat or a
    // followed link may lead to a non-file.
    if (!known || !S_ISREG(info.st_mode)) {
        secret.state = known ? SecretFile::State::NotAFile : SecretFile::State::Unreadable;
        ::close(fd);
        return secret;
    }
    // Its result is not used: privateNow comes from a fresh fstat instead.
    narrow(fd, info);
    // What the file is now: a file system without modes may accept the change and keep
    // its own rights.
    secret.privateNow = ::fstat(fd, &info) == 0 && ours(info) && (info.st_mode & othersRights) == 0;
    secret.ours = ours(info);
    QByteArray bytes;
    bool failed = false;
    char slice[65536];
    // Reads in 64 KiB slices until end of file; an interrupted read is retried.
    for (;;) {
        const ssize_t n = ::read(fd, slice, sizeof slice);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        bytes.append(slice, n);
        // Stops once more than limit bytes are in, so a file of exactly limit bytes is still Read.
        if (bytes.size() > limit) {
            failed = true;
            break;
        }
    }
    ::close(fd);
    secret.state = failed ? SecretFile::State::Unreadable : SecretFile::State::Read;
    if (!failed) {
        secret.bytes = bytes;
    } else {
        // On failure no bytes are returned and both flags are cleared, so only a Read result
        // reports them.
        secret.privateNow = false;
        secret.ours = false;
    }
    return secret;
}

int removeUnfinishedWrites(const QString& folder, const QString& nameEnding)
{
    const QByteArray path = QFile::encodeName(folder);
    const int dir = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    // Example: with nameEnding "json", ".settings.json.Ab3xZ9" matches: a dot, a name ending in
    // "json", a dot, six letters or digits.
    const QByteArray ending = QFile::encodeName(nameEnding) + '.';
    constexpr qsizetype randomPart = 6; // what mkstemp puts in place of "XXXXXX"
    int removed = 0;
    // fdopendir takes over the descriptor it gets, so it gets a duplicate and dir stays open for
    // fstatat and unlinkat in the same folder.
    if (DIR* entries = ::fdopendir(::dup(dir))) {
        while (const dirent* entry = ::readdir(entries)) {
            const QByteArray name(entry->d_name);
            // Shortest match: the leading dot, at least one name character, the ending with its
            // dot, and the six random characters.
            if (!name.startsWith('.') || name.size() < 1 + ending.size() + randomPart + 1)
                continue;
            const QByteArray tail = name.right(randomPart);
            const bool random = std::all_of(tail.cbegin(), tail.cend(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            });
            if (!random || !name.chopped(randomPart).endsWith(ending))
                continue;
            struct stat file {};
            // A link is inspected itself and skipped; only this user's regular files are removed.
            if (::fstatat(dir, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) || !ours(file))
                continue;
            if (::unlinkat(dir, entry->d_name, 0) == 0)
                ++removed;
        }
        ::closedir(entries);
    }
    ::close(dir);
    return removed;
}

bool makeFolderPrivate(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // Parents are made with Qt's usual rights; only the folder itself is created 0700.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    // An existing folder is accepted here; its rights are narrowed below through the opened
    // descriptor.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // The folder itself may be a link its owner made (a data folder moved to another
    // disk); what lies in it is never reached through one.
    const int dir = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    struct stat info {};
    // The result reflects only the folder; a file that cannot be narrowed does not change it.
    const bool folderPrivate = ::fstat(dir, &info) == 0 && narrow(dir, info);
    if (DIR* entries = ::fdopendir(::dup(dir))) {
        while (const dirent* entry = ::readdir(entries)) {
            struct stat file {};
            // Files already private, other users' files, links and other non-regular entries are
            // left as they are.
            if (::fstatat(dir, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)
                || (file.st_mode & othersRights) == 0 || !ours(file))
                continue;
            ::fchmodat(dir, entry->d_name, file.st_mode & ~othersRights & 07777, AT_SYMLINK_NOFOLLOW);
        }
        ::closedir(entries);
    }
    ::close(dir);
    return folderPrivate;
}

std::optional<qint64> createPrivately(const QString& path)
{
    // O_APPEND without O_TRUNC keeps existing contents; 0600 applies only when the file is
    // created, and the umask may narrow it further.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular)
        narrow(fd, info);
    ::close(fd);
    if (!regular)
        return std::nullopt;
    // The size comes from the stat taken before narrowing, which changing rights does not affect.
    return qint64(info.st_size);
}

void setAsideLargeLog(const QString& path, qint64 limit)
{
    // A missing file reports size 0, so with a non-negative limit it is never moved.
    if (QFileInfo(path).size() <= limit)
        return;
    const QString aside = path + QStringLiteral(".1");
    // QFile::rename does not replace an existing file, so the older copy goes first.
    QFile::remove(aside);
    QFile::rename(path, aside);
}

namespace {
enum class Placing { Replace, New };

// Every byte, then to the disk; errno tells why when it is false.
bool writeAllAndSync(int fd, const QByteArray& bytes)
{
    qsizetype written = 0;
    // A short write continues where it stopped; a write of zero bytes counts as failure so the
    // loop cannot run forever.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    // fsync makes the bytes durable before the file is given its final name.
    return fsync(fd) == 0;
}

bool writeExclusively(const QByteArray& path, const QByteArray& bytes, int permissions, int& error)
{
    // O_EXCL makes this fail with EEXIST when the destination is taken, keeping the no-replace
    // rule without hard links.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(permissions));
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = writeAllAndSync(fd, bytes);
    error = ok ? 0 : errno;
    ::close(fd);
    if (!ok)
        ::unlink(path.constData());
    return ok;
}

#ifdef O_TMPFILE
// The file is written without a name and named once it is whole, so a process killed
// meanwhile leaves nothing in the folder (Linux). None where the file system or the
// system cannot do it: the named temporary file is used then.
std::optional<bool> writeUnnamedThenName(const QByteArray& folder, const QByteArray& destination,
                                         const QByteArray& bytes, int permissions, int& error)
{
    // O_TMPFILE opens an unnamed file in folder; where the system or file system lacks it, open
    // fails and the named temporary file is used.
    const int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    if (fchmod(fd, static_cast<mode_t>(permissions)) != 0 || !writeAllAndSync(fd, bytes)) {
        error = errno;
        ::close(fd);
        return false;
    }
    // Linking the /proc entry with AT_SYMLINK_FOLLOW gives the unnamed file its name; linkat fails
    // with EEXIST when the name is taken.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const bool named = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, destination.constData(), AT_SYMLINK_FOLLOW) == 0;
    error = named ? 0 : errno;
    ::close(fd);
    // EEXIST is a final answer; other link failures, such as a missing /proc, fall back to the
    // named temporary file.
    if (named || error == EEXIST)
        return named;
    return std::nullopt;
}
#endif

bool writeAtomically(const QString& path, const QByteArray& bytes, int permissions, Placing placing)
{
    const QFileInfo target(path);
    const QByteArray folder = QFile::encodeName(target.absolutePath());
#ifdef O_TMPFILE
    if (placing == Placing::New) {
        int error = 0;
        if (const std::optional<bool> written = writeUnnamedThenName(folder, QFile::encodeName(target.absoluteFilePath()),
                                                                     bytes, permissions, error)) {
            errno = error;
            return *written;
        }
    }
#endif
    // Example: "/data/notes.txt" is written as "/data/.notes.txt.XXXXXX", the form
    // removeUnfinishedWrites later matches.
    QByteArray temporary = folder + "/." + QFile::encodeName(target.fileName()) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());  // created 0600, never wider
    if (fd < 0)
        return false;
    // fchmod sets the requested rights exactly, unaffected by the umask.
    bool ok = fchmod(fd, static_cast<mode_t>(permissions)) == 0;
    ok = ok && writeAllAndSync(fd, bytes);
    int error = ok ? 0 : errno;
    // A failing close can report a delayed write error, so it too fails the write.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    const QByteArray destination = QFile::encodeName(target.absoluteFilePath());
    // rename replaces the destination in one step; link fails with EEXIST when it exists, leaving
    // that file untouched.
    if (ok) {
        // A second name for the finished file takes the place only when it is free.
        ok = placing == Placing::Replace ? std::rename(temporary.constData(), destination.constData()) == 0
                                         : ::link(temporary.constData(), destination.constData()) == 0;
        error = ok ? 0 : errno;
        // No hard links on this file system: a new file made exclusively instead.
        if (!ok && placing == Placing::New && (error == EPERM || error == EOPNOTSUPP))
            ok = writeExclusively(destination, bytes, permissions, error);
    }
    // After a link the temporary name is a second name for the same file and is dropped; after a
    // rename it is gone already; on failure it is removed.
    if (!ok || placing == Placing::New)
        ::unlink(temporary.constData());
    // errno is set last, since unlink and close above may overwrite it.
    errno = error;
    return ok;
}
} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& bytes, int permissions)
{
    return writeAtomically(path, bytes, permissions, Placing::Replace);
}

bool writeNewFileAtomically(const QString& path, const QByteArray& bytes, int permissions)
{
    return writeAtomically(path, bytes, permissions, Placing::New);
}

QString writeFailureReason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("на диске нет места");
    case ENAMETOOLONG:
        return QStringLiteral("имя файла слишком длинное");
    case EROFS:
        return QStringLiteral("диск доступен только для чтения");
    case EACCES:
    case EPERM:
        return QStringLiteral("нет права записи в папку");
    case EISDIR:
        return QStringLiteral("на месте файла папка");
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("папки нет");
    // Any error not listed gets the general phrase.
    default:
        return QStringLiteral("файл не записался");
    }
}
