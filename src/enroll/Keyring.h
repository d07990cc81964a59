#pragma once

#include "enroll/Enroll.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The enrollment codes kept for this computer and the user's other devices. A plain
// value: each action loads it from its file, changes it and saves it back.
class Keyring {
public:
    struct Slot {
        QString code;                    // identifies the slot
        QString role;
        QString title;
        std::optional<QString> device;   // who holds the code; none while free
        std::optional<QDateTime> issued; // when it was handed out or claimed (UTC)
        std::optional<bool> mine;        // set only by claim()
        // Issued, and its device file not yet known to be written: a run that ended
        // before it was makes the code free again at the next start.
        std::optional<bool> delivering;

        bool operator==(const Slot&) const = default;
    };

    // The kept codes in adoption order ("slots" is a keyword of the toolkit).
    QList<Slot> slotList;
    // Codes that can never join again (refused by the network, or held by devices that
    // were cleared), as SHA-256 digests in hex: remembered so that opening an old code
    // file does not bring them back as free. The secret itself is not kept for them.
    QStringList spent;

    // "network-keys.json" in the data folder.
    static QString file();
    // The key ring in the file, or an empty one when there is no file. None when the file
    // is damaged: there, but not readable as a key ring, so the codes in it cannot be seen.
    // A link is followed while the data folder is the user's alone and the file it leads
    // to is the user's; any other link counts as damaged.
    static std::optional<Keyring> tryLoad();
    // The same, empty also for a damaged file: for looking, never for saving back.
    static Keyring load();
    // Writes the file atomically, owner-only; where the file is a link in the data
    // folder that reads as a key ring, the file it leads to. Never over a damaged file (that goes only
    // through setAside(), once the user agreed). False when the key ring is not in the
    // file now: the caller must not act as if it were.
    [[nodiscard]] bool save() const;
    // Where setAside() would move a damaged file now: file() + ".unreadable", or with
    // "-2", "-3"… when that name is taken. Empty when all are.
    static QString asideFile();
    // Moves the damaged file to `aside` (from asideFile()), every byte of it, never in
    // place of another file; then a new key ring can be saved. False when it stays.
    [[nodiscard]] static bool setAside(const QString& aside);

    // What the user is told of a damaged file, wherever it matters: a title and the
    // opening of the text, which each place goes on with what follows for it.
    static QString damagedTitle();
    static QString damagedText();

    // Appends free slots for the codes neither kept nor spent; the number appended.
    int adopt(const QList<Enroll::Parsed>& parsed);
    // This computer's own join: the slot is taken and marked mine whatever its state.
    void claim(const QString& code, const QString& name);
    // Hands a free code to another device; the updated slot, or none.
    std::optional<Slot> issue(const QString& code, const QString& to);
    // Makes the code's slot free again.
    void release(const QString& code);
    // Marks the code's slot as on its way to a device (true) or arrived (false).
    void setDelivering(const QString& code, bool delivering);
    // Removes the slots held by other devices and remembers their codes as spent; the
    // number removed.
    int forgetIssued();
    // The network refused the code: its slot goes and the code is remembered as spent.
    void spend(const QString& code);
    bool isSpent(const QString& code) const;

    QList<Slot> free() const;
    QList<Slot> taken() const;

    // The file format: a compact JSON array, "\/" for "/", "issued" in seconds since
    // 2001-01-01 00:00:00 UTC, optional keys only when present; after the slots, one
    // {"spent": digest} object per spent code.
    static std::optional<Keyring> decode(const QByteArray& bytes);
    QByteArray encode() const;

    bool operator==(const Keyring&) const = default;
};
