#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTemporaryFile>
#include <QUrl>
#include <chrono>
#include <vector>

class QNetworkReply;
struct evp_md_ctx_st;

namespace Update {

// SHA-256 over data given piece by piece; the digest as 64 lower-case hex digits.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void restart();
    void add(const char* data, qsizetype size);
    QString hex();

private:
    evp_md_ctx_st* context;
};

// Downloads a package into a temporary file beside `destination`, hashing it as it
// arrives, so memory does not grow with the package. Only a package whose digest text
// equals `expectedDigest` character for character is moved to `destination`, whatever
// its size; in every other outcome the temporary file is removed and `destination` is
// left as it was. The declared size only bounds the download: a body that grows (or is
// announced) past sizeCap() is cut off at once. Going away mid-download cancels it the
// same way.
class PackageDownload : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Saved, DownloadFailed, TooLarge, DigestMismatch, SaveFailed, Cancelled };
    Q_ENUM(Outcome)

    // A download that stalls for `idleLimit` (no byte arriving) has failed.
    static constexpr std::chrono::milliseconds idleLimit{60000};

    // The most a package declared as `declared` bytes may grow to: a manifest whose size
    // is somewhat off still gets its package (the digest decides), while an endless body
    // or one far larger than announced is stopped. Twice the declared size, plus 16 MiB.
    static qint64 sizeCap(qint64 declared);
    // The temporary file's name: the destination's, a random part, this suffix.
    static constexpr QLatin1StringView partSuffix{".part"};

    PackageDownload(const QUrl& url, const QString& expectedDigest, qint64 declaredSize,
                    const QString& destination, QObject* parent = nullptr,
                    std::chrono::milliseconds idle = idleLimit);
    ~PackageDownload() override;

    // Starts at once; finished() follows exactly once, on the main thread.
    void start();
    // Stops the download; finished(Cancelled) follows at once.
    void cancel();
    QString destination() const { return target; }
    qint64 declaredSize() const { return declared; }
    // Why the package could not be saved (errno) when the outcome is SaveFailed; 0 when
    // the system gave no reason.
    int saveError() const { return writeError; }

signals:
    // Bytes of the package received so far.
    void progressed(qint64 received);
    void finished(Update::PackageDownload::Outcome outcome);

private:
    void take();
    void end();
    void finish(Outcome outcome);
    // Notes errno as the reason the package was not saved.
    void writeFailedNow();

    QUrl address;
    std::chrono::milliseconds idle;
    QString expected;
    qint64 declared;
    qint64 received = 0;
    bool oversized = false;
    QString target;
    QTemporaryFile file;
    Sha256 digest;
    QPointer<QNetworkReply> reply;
    std::vector<char> buffer;
    bool writeFailed = false;
    int writeError = 0;
    bool done = false;
};

} // namespace Update
