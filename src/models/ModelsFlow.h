#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QStringList>

class Desktop;
class FlowHost;
class Waiting;

// "Модели для работы…": names the models the backend needs that Ollama lacks and, on
// consent, downloads them one after another in the waiting window, which can stop them.
// Main thread only.
class ModelsFlow : public QObject {
    Q_OBJECT
public:
    ModelsFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, QObject* parent = nullptr);

    // One check at a time: a second one while the first asks is ignored; while it
    // downloads, it brings the waiting window forward.
    void checkModels();
    // Downloads list[index], then the rest one after another.
    void download(const QStringList& list, int index);
    // "Прервать": stops the running download and the rest of its list, without a word.
    void cancelModels();
    // Quitting: the running download is cancelled and nothing more is shown.
    void shutDown();

    // The download running now, if any.
    QNetworkReply* runningDownload() const { return task; }

private:
    Desktop& ui;
    Waiting& waiting;
    FlowHost& host;
    QPointer<QNetworkReply> task;
    bool checking = false;
    bool downloading = false;
    int generation = 0; // a new run or a cancel makes older reports stale
    QString status;     // what the window last said about the download
    bool closed = false;
};
