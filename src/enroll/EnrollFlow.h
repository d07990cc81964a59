#pragma once

#include "enroll/Enroll.h"
#include "enroll/Keyring.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class Desktop;
class FlowHost;
class RemoteAccessFlow;
class Waiting;

// Codes from the desktop: code links and code files join this computer to the private
// network and fill the key ring; a prepared e-mail asks the administrators for a code.
// Main thread only.
class EnrollFlow : public QObject {
    Q_OBJECT
public:
    EnrollFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, QObject* parent = nullptr);

    // Links and files handed over by the desktop (command line, second start): the first
    // link only; a file is read as a code file, anything else as one code. After
    // shutDown() nothing is taken (the file: false).
    void application(const QList<QUrl>& urls);
    bool applicationOpenFile(const QString& path);
    // Links and absolute file paths handed over together (the command line, a second
    // start): the first only, as a file or as a link.
    void handOver(const QStringList& items);
    // "Открыть файл…" of the code dialog: a code file chosen by the user, then joining.
    void openEnrollFile();
    // Reads a code file and adopts its codes.
    void openFile(const QString& path);
    // Keeps the file's codes in the key ring and offers to join with this computer's code.
    void adopt(const Enroll::Bundle& bundle);
    // Joins this computer with `code`; claims its slot in `keyring` when one is given.
    void enroll(const QString& code, std::optional<Keyring> keyring, bool confirmed);
    // "Запросить код": a mail to the support mailbox asking for a fresh code.
    void requestCode();
    // Afterwards a join or file read that was under way shows nothing more, and links
    // and files handed over are left alone.
    void shutDown();

signals:
    // The join went through: the wait for the network comes next (its own waiting
    // window replaces the join's as this one ends).
    void joined();
    // The client refused the desktop user.
    void accessDenied();

private:
    // The key ring file is damaged: asks to set it aside and start a new one (saying
    // where the old one goes) and does so; false when the user declines or it fails.
    bool replaceDamagedKeyring();

    Desktop& ui;
    Waiting& progress;
    FlowHost& host;
    bool ended = false;
};

// The code dialog of remote access hands over to enrollment, and a join continues into
// the wait for the network and the remote-access dialog (or the missing rights).
void connectEnrollmentToRemoteAccess(EnrollFlow& enroll, RemoteAccessFlow& remote);
