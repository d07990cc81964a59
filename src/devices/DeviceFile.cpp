#include "devices/DeviceFile.h"

#include "enroll/Keyring.h"
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStandardPaths>

#include <cerrno>

namespace {
// Room for the extension and the atomic writer's temporary name within the usual
// 255-byte limit of a file name.
constexpr qsizetype maxTitleBytes = 200;

bool unsafe(char32_t c)
{
    if (c == U'/' || c == U'\\')
        return true;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
        return true;
    // Direction marks and overrides could make the name read as something else.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
} // namespace

QString desktopFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return folder.isEmpty() ? QDir::home().filePath(QStringLiteral("Desktop")) : folder;
}

QString deviceFileName(const QString& title)
{
    QString safe;
    qsizetype bytes = 0;
    for (char32_t c : title.toUcs4()) {
        if (unsafe(c))
            c = U'_';
        const QString piece = QString::fromUcs4(&c, 1);
        bytes += piece.toUtf8().size();
        if (bytes > maxTitleBytes)
            break;
        safe += piece;
    }
    // Leading dots would hide the file.
    for (qsizetype i = 0; i < safe.size() && safe.at(i) == QLatin1Char('.'); ++i)
        safe[i] = QLatin1Char('_');
    if (safe.isEmpty())
        safe = QStringLiteral("Устройство");
    return safe + QStringLiteral(".korvela");
}

std::optional<QString> writeDeviceFile(const QString& folder, const QString& title, const QString& text)
{
    const QString first = deviceFileName(title);
    const QString stem = first.chopped(QStringLiteral(".korvela").size());
    for (int number = 1; number < 1000; ++number) {
        const QString name = number == 1 ? first : QStringLiteral("%1 (%2).korvela").arg(stem).arg(number);
        const QString path = QDir(folder).filePath(name);
        if (writeNewFileAtomically(path, text.toUtf8(), 0600))
            return path;
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

QString deviceFileText(const QString& code, const std::optional<QString>& name, const std::optional<QString>& key)
{
    QString text = code + QLatin1Char('\n');
    if (name && !name->isEmpty())
        text += QStringLiteral("server: http://") + *name + QLatin1Char('\n');
    if (key)
        text += QStringLiteral("token: ") + *key + QLatin1Char('\n');
    return text;
}

namespace {
// The first lines of the device files in `folder`: the codes that reached it. A device
// file is a few lines; only its start is read.
QSet<QString> deliveredCodes(const QString& folder)
{
    QSet<QString> codes;
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.korvela")}, QDir::Files);
    for (const QString& name : files) {
        QFile file(QDir(folder).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = file.readLine(64 * 1024).trimmed();
        codes.insert(QString::fromUtf8(line));
    }
    return codes;
}
} // namespace

void finishInterruptedDeliveries(const QString& folder)
{
    removeUnfinishedWrites(folder, QStringLiteral(".korvela"));
    std::optional<Keyring> keyring = Keyring::tryLoad();
    if (!keyring)
        return;
    QList<QString> pending;
    for (const Keyring::Slot& slot : keyring->slotList) {
        if (slot.delivering.value_or(false))
            pending.append(slot.code);
    }
    if (pending.isEmpty())
        return;
    const QSet<QString> delivered = deliveredCodes(folder);
    for (const QString& code : pending) {
        if (delivered.contains(code))
            keyring->setDelivering(code, false);
        else
            keyring->release(code);
    }
    (void)keyring->save();
}
