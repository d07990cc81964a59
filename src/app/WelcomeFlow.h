#pragma once

#include <QObject>

class Desktop;
class Server;

struct WelcomeSettings {
    // The pause between the probes that wait for the backend before the browser opens.
    int readyProbeIntervalMs = 2000;
};

// The first start: the greeting with the start-at-login question, then the browser once
// the backend answers, and the model check (or word that Ollama did not start).
// Main thread only.
class WelcomeFlow : public QObject {
    Q_OBJECT
public:
    WelcomeFlow(Desktop& desktop, Server& backend, WelcomeSettings settings = {}, QObject* parent = nullptr);

    void showWelcome();
    // Probes the backend (attempts 0 to 15) and opens it in the browser once it answers.
    void openWhenReady(int attempt);
    // Quitting: nothing more is shown or opened.
    void shutDown() { closed = true; }

signals:
    // The user chose to start at login (the menu's mark follows).
    void autostartChanged();
    // Ollama answers: the models it lacks are checked next.
    void modelCheckWanted();

private:
    // The greeting's first paragraph: where the server runs, or why it does not now.
    QString serverState(int port) const;

    Desktop& ui;
    Server& backend;
    const WelcomeSettings settings;
    bool closed = false;
};
