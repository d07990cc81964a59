#include "enroll/Keyring.h"

#include "platform/Files.h"
#include "platform/Locations.h"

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
#include <cstdio>
#include <sys/stat.h>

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
const QString keyDelivering = QStringLiteral("delivering");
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

    // Written only by this app, and only as true; anything else means nothing.
    if (object.value(keyDelivering).toBool(false))
        slot.delivering = true;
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
    if (slot.delivering.value_or(false))
        object.insert(keyDelivering, true);
    return object;
}

// A key ring of tens of thousands of codes; a larger file is none of ours.
constexpr qint64 fileLimit = 32 * 1024 * 1024;

// The key ring in the file at `path`: empty when there is none, none when the file is
// damaged (there, but not readable as a key ring).
std::optional<Keyring> readKeyring(const QString& path)
{
    // A link the user put in the private data folder is theirs; one to someone else's
    // file could feed codes in or read them out, and is not used.
    const SecretFile secret = readSecretFile(path, fileLimit, SecretLinks::InPrivateFolder);
    if (secret.state == SecretFile::State::Read && secret.throughLink && !secret.ours)
        return std::nullopt;
    switch (secret.state) {
    case SecretFile::State::Missing:
        return Keyring{};
    case SecretFile::State::NotAFile:
    case SecretFile::State::Unreadable:
        return std::nullopt;
    case SecretFile::State::Read:
        break;
    }
    // An empty file holds nothing a new key ring could lose.
    if (secret.bytes.isEmpty())
        return Keyring{};
    return Keyring::decode(secret.bytes);
}

bool nameTaken(const QByteArray& path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 || errno != ENOENT;
}

} // namespace

QString Keyring::file()
{
    return QDir(Locations::current().dataFolder).filePath(QStringLiteral("network-keys.json"));
}

std::optional<Keyring> Keyring::tryLoad()
{
    return readKeyring(file());
}

Keyring Keyring::load()
{
    return tryLoad().value_or(Keyring{});
}

bool Keyring::save() const
{
    const QString path = file();
    makeFolderPrivate(QFileInfo(path).absolutePath());
    // A damaged file goes only with the user's consent, through setAside().
    if (!readKeyring(path))
        return false;
    // Through a link that reads as a key ring: the file it leads to, so the next read
    // finds what was saved and no copy of the codes stays behind.
    const QFileInfo entry(path);
    const QString target = entry.isSymLink() && entry.exists() ? entry.canonicalFilePath() : path;
    return writeFileAtomically(target, encode(), 0600);
}

QString Keyring::asideFile()
{
    const QString base = file() + QStringLiteral(".unreadable");
    for (int number = 1; number < 100; ++number) {
        const QString candidate = number == 1 ? base : base + QStringLiteral("-%1").arg(number);
        if (!nameTaken(QFile::encodeName(candidate)))
            return candidate;
    }
    return QString();
}

bool Keyring::setAside(const QString& aside)
{
    const QByteArray to = QFile::encodeName(aside);
    // Never in place of anything. (One app per user, in a folder only the user may enter:
    // nothing can take the name between the look and the move.)
    if (aside.isEmpty() || nameTaken(to))
        return false;
    if (std::rename(QFile::encodeName(file()).constData(), to.constData()) != 0)
        return false;
    // Every byte stays, also of a file the app could not read; only the user may read it.
    makeFolderPrivate(QFileInfo(aside).absolutePath());
    return true;
}

QString Keyring::damagedTitle()
{
    return QStringLiteral("Список ключей сети повреждён");
}

QString Keyring::damagedText()
{
    return QStringLiteral("Файл со списком ключей сети (%1 в папке с данными) не читается: он повреждён или недоступен. Коды, которые в нём хранились, сейчас не видны; сам файл не тронут.")
        .arg(QFileInfo(file()).fileName());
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
            slot.delivering.reset();
            return;
        }
    }
}

void Keyring::setDelivering(const QString& code, bool delivering)
{
    for (Slot& slot : slotList) {
        if (slot.code == code) {
            slot.delivering = delivering ? std::optional<bool>(true) : std::nullopt;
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
