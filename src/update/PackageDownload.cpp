#include "update/PackageDownload.h"

#include "platform/Crypto.h"
#include "platform/Http.h"
#include "update/Update.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>


#include <cerrno>
#include <cstdio>

namespace Update {

// Without libcrypto there is no context, and the digest is a text no manifest's digest
// equals.
Sha256::Sha256()
    : context(Crypto::functions() ? Crypto::functions()->mdCtxNew() : nullptr)
{
    restart();
}

Sha256::~Sha256()
{
    if (context)
        Crypto::functions()->mdCtxFree(context);
}

void Sha256::restart()
{
    if (context)
        Crypto::functions()->digestInit(context, Crypto::functions()->sha256(), nullptr);
}

void Sha256::add(const char* data, qsizetype size)
{
    if (context)
        Crypto::functions()->digestUpdate(context, data, size_t(size));
}

QString Sha256::hex()
{
    if (!context)
        return QStringLiteral("-");
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Crypto::functions()->digestFinal(context, bytes, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), int(length)).toHex());
}

namespace {
// What one read takes from the network; the network side never holds more than
// `networkBuffer` ahead of us.
constexpr qsizetype readPiece = 1 << 20;
constexpr qint64 networkBuffer = 4 << 20;
} // namespace

qint64 PackageDownload::sizeCap(qint64 declared)
{
    // Bounded first, so that no size a manifest can state overflows the sum.
    return 2 * qBound<qint64>(0, declared, qint64(1) << 50) + (qint64(16) << 20);
}

PackageDownload::PackageDownload(const QUrl& url, const QString& expectedDigest, qint64 declaredSize,
                                 const QString& destination, QObject* parent, std::chrono::milliseconds idleFor)
    : QObject(parent)
    , address(url)
    , idle(idleFor)
    , expected(expectedDigest)
    , declared(declaredSize)
    , target(destination)
    , file(destination + QStringLiteral(".XXXXXX") + partSuffix)
{
}

PackageDownload::~PackageDownload()
{
    // Gone before the end: nothing is saved (the temporary file removes itself).
    if (reply) {
        reply->disconnect(this);
        reply->abort();
    }
}

void PackageDownload::start()
{
    errno = 0;
    if (!file.open()) {
        writeFailedNow();
        // Reported from the event loop, as every other outcome.
        QTimer::singleShot(0, this, [this] { finish(Outcome::SaveFailed); });
        return;
    }
    buffer.resize(size_t(readPiece));

    QNetworkRequest request(address);
    // No limit on the whole, as a large package on a slow line takes long, only on a
    // stall; redirects are followed, but never from HTTPS to plain HTTP.
    request.setTransferTimeout(int(idle.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    reply = sharedHttp().get(request);
    reply->setReadBufferSize(networkBuffer);
    connect(reply, &QNetworkReply::readyRead, this, &PackageDownload::take);
    // A body announced far larger than the package is not the package: no need to fetch it.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (length.isValid() && (status < 300 || status > 399) && length.toLongLong() > sizeCap(declared)) {
            oversized = true;
            reply->abort();
        }
    });
    // Whatever a redirect carried is not the package.
    connect(reply, &QNetworkReply::redirected, this, [this] {
        digest.restart();
        received = 0;
        errno = 0;
        if (!writeFailed && (!file.resize(0) || !file.seek(0)))
            writeFailedNow();
    });
    connect(reply, &QNetworkReply::finished, this, &PackageDownload::end);
}

void PackageDownload::take()
{
    while (reply && reply->bytesAvailable() > 0) {
        const qint64 got = reply->read(buffer.data(), readPiece);
        if (got <= 0)
            return;
        received += got;
        if (received > sizeCap(declared)) {
            // Far past the declared size: whatever this is, it is not the package.
            oversized = true;
            reply->abort();
            return;
        }
        digest.add(buffer.data(), got);
        errno = 0;
        if (!writeFailed && file.write(buffer.data(), got) != got) {
            // Disk full or gone: no point in fetching the rest.
            writeFailedNow();
            reply->abort();
            return;
        }
        emit progressed(received);
    }
}

void PackageDownload::cancel()
{
    if (done)
        return;
    if (reply) {
        reply->disconnect(this);
        reply->abort();
    }
    finish(Outcome::Cancelled);
}

void PackageDownload::end()
{
    if (writeFailed)
        return finish(Outcome::SaveFailed);
    if (oversized)
        return finish(Outcome::TooLarge);
    if (transportFailed(reply))
        return finish(Outcome::DownloadFailed);
    take();
    if (oversized)
        return finish(Outcome::TooLarge);
    if (writeFailed)
        return finish(Outcome::SaveFailed);
    errno = 0;
    if (!file.flush()) {
        writeFailedNow();
        return finish(Outcome::SaveFailed);
    }
    // The size is not compared: the digest alone says whether this is the package.
    if (digest.hex() != expected)
        return finish(Outcome::DigestMismatch);

    // The package is for the desktop's installer, which may read it as another user.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    // The system may keep the file nameless until it is asked for the name; a name
    // that cannot be given (too long) fails here.
    errno = 0;
    const QString temporary = file.fileName();
    if (temporary.isEmpty()) {
        writeFailedNow();
        return finish(Outcome::SaveFailed);
    }
    file.close();
    // rename() replaces an existing file of that name in one step, a read-only one too.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        writeFailedNow();
        file.remove();
        return finish(Outcome::SaveFailed);
    }
    file.setAutoRemove(false);
    finish(Outcome::Saved);
}

void PackageDownload::writeFailedNow()
{
    writeFailed = true;
    writeError = errno;
}

void PackageDownload::finish(Outcome outcome)
{
    if (done)
        return;
    done = true;
    if (outcome != Outcome::Saved && file.isOpen())
        file.remove();
    reply = nullptr; // the shared client deletes its replies itself
    emit finished(outcome);
}

} // namespace Update
