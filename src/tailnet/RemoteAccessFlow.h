#pragma once

#include "tailnet/Tailnet.h"

#include <QObject>
#include <QUrl>
#include <chrono>
#include <functional>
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
// item's copy. Keeps the last polled network state. Every step that waits for the tool
// shows the waiting window (at once, or once the tool has not answered within a
// moment), and ends in what really happened. Main thread only.
class RemoteAccessFlow : public QObject {
    Q_OBJECT
public:
    RemoteAccessFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, RemoteAccessSettings settings = {},
                     QObject* parent = nullptr);
    // A sign-in still waiting for the browser ends with the flow.
    ~RemoteAccessFlow() override;

    // "Удалённый доступ…": reads the network state afresh and shows the dialog for it.
    // While remote access is busy it only brings the waiting window forward.
    void showRemoteAccess();
    // Not installed: where to get it; unknown: says so and offers to ask again; still
    // connecting, stopped, or in the network without an address: says so; waiting for
    // the administrator's approval: says so, with the page the tool named; signed out:
    // chooseNetwork(); not published: the offer to publish; published: the address and
    // what can be done with it.
    void presentRemoteAccess(const Tailnet::State& state);
    // How to join: own account, a code file, or the organisation's own server.
    void chooseNetwork();
    // Sign-in in the browser (to `server`, or to the service itself), then the wait.
    void signIn(const std::optional<QString>& server);
    // Asks for the organisation's coordination server, then signs in there.
    void signInToOwnServer();
    // Polls the state every networkPollInterval until connected, then shows the dialog;
    // gives up after the attempt numbered 60, and ends the sign-in's tool then. While the
    // network's administrator has still to approve the computer it says so, shows the
    // approval page once, and keeps waiting without a limit (the waiting window's
    // "Прервать" ends the wait and the sign-in).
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
    // A step of remote access is under way: the state is being read, the computer signs
    // in, joins or leaves its network, or the publication is made or withdrawn.
    bool busy() const { return working > 0; }

    // The first "https://" link among the words of `in`, punctuation around it removed.
    static std::optional<QUrl> firstLink(const QString& in);

signals:
    // apply() kept a state (the menu's address item follows it).
    void stateChanged();
    // "Открыть файл…" and "Запросить код" of the code dialog: enrollment's to handle.
    void codeFileWanted();
    void codeRequestWanted();

private:
    // Runs `work` on the private-network queue while the app stays usable, behind the
    // waiting window with `note` once it takes longer than a moment; then `done` on the
    // main thread, unless the flow has ended. Busy meanwhile.
    template <typename T>
    void inBackground(const QString& note, std::function<T()> work, std::function<void(T)> done);
    // Withdraws the publication (`unpublish`), signs out (`signOut`), or both, off the
    // main thread; says so when the computer is still published or still in its network.
    void leave(bool unpublish, bool signOut);
    // The state query had no answer: nothing is offered as if the computer were out.
    void explainUnknownState();
    // A step that did not happen: `title`, `text`, and "Повторить", which runs `again`.
    void offerRetry(const QString& title, const QString& text, const std::function<void()>& again);
    // The computer waits for the administrator's approval. `during` a wait: "Ждать" goes
    // on waiting, "Прервать" ends the wait; otherwise "Ждать одобрения" begins one. True
    // while the wait goes on.
    bool explainApproval(bool during);
    // The wait after a sign-in or join: shows the waiting window with `text` and
    // "Прервать"; a wait still under way ends first. Returns the wait's number.
    int beginWait(const QString& text);
    // Ends the wait under way (nothing when none is): refreshes the menu, hides the window;
    // with `giveUp` the sign-in's tool is ended too.
    void endWait(bool giveUp);

    Desktop& ui;
    Waiting& progress;
    FlowHost& host;
    const RemoteAccessSettings settings;
    Tailnet::State last;
    // Steps under way (a join's wait may begin while the state is read).
    int working = 0;
    bool ended = false;
    // The sign-in whose tool waits for the browser, if any.
    Tailnet::SignInHandle signInUnderway;
    // The wait for the network: whether one is under way, and its number, which a
    // wait's late steps compare with theirs.
    bool waitActive = false;
    int waitRound = 0;
    // This wait has shown the approval dialog; polls that found approval pending.
    bool approvalExplained = false;
    int approvalPolls = 0;
};
