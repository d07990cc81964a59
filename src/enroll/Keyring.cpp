#include "enroll/Keyring.h"

#include "platform/Locations.h"
#include "platform/Files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>

#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "issued" counts seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 epoch2001Ms = 978307200000;
// Beyond a few million years a number is no moment at all.
constexpr double issuedLimitSeconds = 1e14;

const QString keyCode = QStringLiteral("code");
const QString keyRole = QStringLiteral("role");
const QString keyTitle = QStringLiteral("title");
const QString keyDevice = QStringLiteral("device");
const QString keyIssued = QStringLiteral("issued");
const QString keyMine = QStringLiteral("mine");
const QString keySpent = QStringLiteral("spent");

QString digest(const QString& code)
{
    return QString::fromLatin1(QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A remembered spent code: an object with a "spent" text and no "code".
std::optional<QString> decodeSpent(const QJsonValue& value)
{
    const QJsonObject object = value.toObject();
    if (!value.isObject() || object.contains(keyCode) || !object.value(keySpent).isString())
        return std::nullopt;
    return object.value(keySpent).toString();
}

std::optional<Keyring::Slot> decodeSlot(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue code = object.value(keyCode);
    const QJsonValue role = object.value(keyRole);
    const QJsonValue title = object.value(keyTitle);
    if (!code.isString() || !role.isString() || !title.isString())
        return std::nullopt;
    Keyring::Slot slot{code.toString(), role.toString(), title.toString(), {}, {}, {}};

    // Optional keys: absent or null means not present; anything else of the wrong type
    // makes the whole file unreadable.
    const QJsonValue device = object.value(keyDevice);
    if (device.isString())
        slot.device = device.toString();
    else if (!device.isUndefined() && !device.isNull())
        return std::nullopt;

    const QJsonValue issued = object.value(keyIssued);
    if (issued.isDouble()) {
        const double seconds = issued.toDouble();
        if (!std::isfinite(seconds) || std::fabs(seconds) > issuedLimitSeconds)
            return std::nullopt;
        slot.issued = QDateTime::fromMSecsSinceEpoch(epoch2001Ms + std::llround(seconds * 1000.0), Qt::UTC);
    } else if (!issued.isUndefined() && !issued.isNull()) {
        return std::nullopt;
    }

    const QJsonValue mine = object.value(keyMine);
    if (mine.isBool())
        slot.mine = mine.toBool();
    else if (!mine.isUndefined() && !mine.isNull())
        return std::nullopt;
    return slot;
}

QJsonObject encodeSlot(const Keyring::Slot& slot)
{
    QJsonObject object{{keyCode, slot.code}, {keyRole, slot.role}, {keyTitle, slot.title}};
    if (slot.device)
        object.insert(keyDevice, *slot.device);
    if (slot.issued)
        object.insert(keyIssued, double(slot.issued->toMSecsSinceEpoch() - epoch2001Ms) / 1000.0);
    if (slot.mine)
        object.insert(keyMine, *slot.mine);
    return object;
}

// A new file, owner-only from the start; false when the name is taken or writing fails.
bool writeNewFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
        return false;
    if (file.write(bytes) == bytes.size() && file.flush())
        return true;
    file.remove();
    return false;
}

// Before the key-ring file is replaced: when what is there does not read as a key ring,
// keep it under "<file>.unreadable" (or with a time added when that name is taken), owner
// only, so the codes in it can still be recovered. False when it is there and could not
// be kept; the caller then leaves it alone.
bool keepUnreadable(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return true;  // nothing there, or nothing a save would lose
    QFile file(path);
    std::optional<QByteArray> bytes;
    if (file.open(QIODevice::ReadOnly)) {
        bytes = file.readAll();
        if (Keyring::decode(*bytes))
            return true;
    }
    const QByteArray base = name + ".unreadable";
    const QByteArray stamped = base + '-' + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray candidate = attempt == 0 ? base
            : attempt == 1                        ? stamped
                                                  : stamped + '-' + QByteArray::number(attempt);
        // A second name for the same file keeps every byte, even of a file we cannot read.
        if (::link(name.constData(), candidate.constData()) == 0) {
            ::chmod(candidate.constData(), 0600);
            return true;
        }
        if (errno == EEXIST)
            continue;
        // No hard links on this file system: copy what could be read.
        if (!bytes)
            return false;
        if (writeNewFile(QFile::decodeName(candidate), *bytes))
            return true;
        if (!QFile::exists(QFile::decodeName(candidate)))
            return false;
    }
    return false;
}

} // namespace

QString Keyring::file()
{
    return QDir(Locations::current().dataFolder).filePath(QStringLiteral("network-keys.json"));
}

Keyring Keyring::load()
{
    QFile input(file());
    if (!input.open(QIODevice::ReadOnly))
        return {};
    return decode(input.readAll()).value_or(Keyring{});
}

bool Keyring::save() const
{
    const QString path = file();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray bytes = encode();
    if (!keepUnreadable(path))
        return false;
    return writeFileAtomically(path, bytes, 0600);
}

std::optional<Keyring> Keyring::decode(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    Keyring keyring;
    const QJsonArray array = document.array();
    keyring.slotList.reserve(array.size());
    for (const QJsonValue& value : array) {
        if (std::optional<QString> spent = decodeSpent(value)) {
            keyring.spent.append(*spent);
            continue;
        }
        std::optional<Slot> slot = decodeSlot(value);
        if (!slot)
            return std::nullopt;
        keyring.slotList.append(std::move(*slot));
    }
    return keyring;
}

QByteArray Keyring::encode() const
{
    QJsonArray array;
    for (const Slot& slot : slotList)
        array.append(encodeSlot(slot));
    for (const QString& code : spent)
        array.append(QJsonObject{{keySpent, code}});
    QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    // In compact JSON a "/" can only stand inside a string, where "\/" means the same.
    json.replace("/", "\\/");
    return json;
}

int Keyring::adopt(const QList<Enroll::Parsed>& parsed)
{
    QSet<QString> known;
    for (const Slot& slot : slotList)
        known.insert(slot.code);
    int added = 0;
    for (const Enroll::Parsed& code : parsed) {
        if (known.contains(code.code) || isSpent(code.code))
            continue;
        slotList.append(Slot{code.code, code.role(), code.title(), {}, {}, {}});
        ++added;
    }
    return added;
}

void Keyring::claim(const QString& code, const QString& name)
{
    for (Slot& slot : slotList) {
        if (slot.code == code) {
            slot.device = name;
            slot.issued = QDateTime::currentDateTimeUtc();
            slot.mine = true;
            return;
        }
    }
}

std::optional<Keyring::Slot> Keyring::issue(const QString& code, const QString& to)
{
    for (Slot& slot : slotList) {
        if (slot.code == code && !slot.device) {
            slot.device = to;
            slot.issued = QDateTime::currentDateTimeUtc();
            return slot;
        }
    }
    return std::nullopt;
}

void Keyring::release(const QString& code)
{
    for (Slot& slot : slotList) {
        if (slot.code == code) {
            slot.device.reset();
            slot.issued.reset();
            return;
        }
    }
}

int Keyring::forgetIssued()
{
    // A taken slot stays when it is this computer's: claimed (mine), or, from before
    // "mine" was recorded, the server's own code.
    const auto heldElsewhere = [](const Slot& slot) {
        if (!slot.device)
            return false;
        const bool ours = slot.mine ? *slot.mine : slot.role == QLatin1String("server");
        return !ours;
    };
    // The devices used their codes: an old file must not offer them again.
    for (const Slot& slot : slotList) {
        if (heldElsewhere(slot) && !isSpent(slot.code))
            spent.append(digest(slot.code));
    }
    return int(slotList.removeIf(heldElsewhere));
}

void Keyring::spend(const QString& code)
{
    slotList.removeIf([&](const Slot& slot) { return slot.code == code; });
    if (!isSpent(code))
        spent.append(digest(code));
}

bool Keyring::isSpent(const QString& code) const
{
    return spent.contains(digest(code));
}

QList<Keyring::Slot> Keyring::free() const
{
    QList<Slot> result;
    for (const Slot& slot : slotList) {
        if (!slot.device)
            result.append(slot);
    }
    return result;
}

QList<Keyring::Slot> Keyring::taken() const
{
    QList<Slot> result;
    for (const Slot& slot : slotList) {
        if (slot.device)
            result.append(slot);
    }
    return result;
}
