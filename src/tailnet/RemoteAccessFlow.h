#pragma once

#include "tailnet/Tailnet.h"

#include <QObject>
#include <QUrl>
#include <chrono>
#include <optional>

class Desktop;
class FlowHost;
class Waiting;

// How often the wait after a sign-in or join asks for the network, and how long a
// sign-in may take to print its link; tests shorten them.
struct RemoteAccessSettings {
    std::chrono::milliseconds networkPollInterval{2000};
    std::chrono::milliseconds signInWatchdog = Tailnet::loginWatchdog;
};

// "Удалённый доступ…" and everything behind it: signing in or choosing a network,
// publishing the backend in the private network and withdrawing it, and the address
// item's copy. Keeps the last polled network state. Main thread only.
class RemoteAccessFlow : public QObject {
    Q_OBJECT
public:
    RemoteAccessFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, RemoteAccessSettings settings = {},
                     QObject* parent = nullptr);

    // "Удалённый доступ…": reads the network state afresh and shows the dialog for it.
    void showRemoteAccess();
    // Not installed: where to get it; not connected: chooseNetwork(); not published: the
    // offer to publish; published: the address and what can be done with it.
    void presentRemoteAccess(const Tailnet::State& state);
    // How to join: own account, a code file, or the organisation's own server.
    void chooseNetwork();
    // Sign-in in the browser (to `server`, or to the service itself), then the wait.
    void signIn(const std::optional<QString>& server);
    // Asks for the organisation's coordination server, then signs in there.
    void signInToOwnServer();
    // Polls the state every networkPollInterval until connected, then shows the dialog;
    // gives up after the attempt numbered 60.
    void waitForNetwork(int attempt);
    // After a join with a code: the same wait, saying so in the waiting window.
    void waitAfterJoin();
    // Words a refused publication (the HTTPS call's text) and offers its link.
    void explainServeFailure(const QString& failure);
    // The client refused the desktop user: the one-time command that allows it, with a
    // button that copies it.
    void explainAccessDenied();
    // The address item: puts the last polled address on the clipboard.
    void copyRemoteAddress();
    // Ends the network wait; afterwards the flow shows nothing more.
    void shutDown();

    // The network state at the last poll (or withdrawal); apply() keeps a fresher one.
    const Tailnet::State& state() const { return last; }
    void apply(const Tailnet::State& state);
    // Withdrawing the publication (and signing out) is under way.
    bool busy() const { return remoteBusy; }

    // The first "https://" link among the words of `in`, punctuation around it removed.
    static std::optional<QUrl> firstLink(const QString& in);

signals:
    // apply() kept a state (the menu's address item follows it).
    void stateChanged();
    // "Открыть файл…" and "Запросить код" of the code dialog: enrollment's to handle.
    void codeFileWanted();
    void codeRequestWanted();

private:
    // Withdraws the publication (with `signOut` also signs out) off the main thread.
    void withdraw(bool signOut);

    Desktop& ui;
    Waiting& progress;
    FlowHost& host;
    const RemoteAccessSettings settings;
    Tailnet::State last;
    bool remoteBusy = false;
    bool ended = false;
};
