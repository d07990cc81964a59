#pragma once

#include "platform/Desktop.h"

#include <QList>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <functional>

// The user's part in tests: records every alert and answers from a queue by button
// title. With nothing queued an alert gets its first button, as Return would; an answer
// naming no button of the alert ("") chooses nothing, as a quit would.
class ScriptedDesktop : public Desktop {
public:
    struct Answer {
        QString button;
        int popupSelected = -1;   // -1 keeps the alert's own selection
        QString fieldText;
        std::function<void()> during; // runs while the alert is "open"
    };

    void answer(const QString& button) { answers.push_back({button}); }
    void answer(Answer a) { answers.push_back(std::move(a)); }
    std::optional<QString> nextFile;   // what the open panel returns, once
    bool openSucceeds = true;

    // Alerts with this title go to `real` (the real dialogs) instead of the script.
    Desktop* real = nullptr;
    QString realTitle;

    QList<Alert> alerts;
    QList<AlertAnswer> given;         // what each alert answered, in order
    QList<OpenPanel> panels;
    QList<QUrl> opened;
    QStringList revealed;
    int broughtToFront = 0;
    QStringList unmatched;            // queued titles an alert did not have

    AlertAnswer alert(const Alert& alert) override;
    std::optional<QString> chooseFile(const OpenPanel& panel) override;
    bool open(const QUrl& url) override;
    void reveal(const QString& path) override { revealed << path; }
    void setClipboardText(const QString& text) override { clipboard = text; }
    QString clipboardText() const override { return clipboard; }
    void copy(const QString& text, const QString& title, std::function<void()> copied) override
    {
        copyTitles << title;
        clipboard = text;
        if (copied)
            copied();
    }
    QStringList copyTitles;            // each copy started outside the app's windows
    void bringToFront() override { ++broughtToFront; }
    void notify(const QString& title, const QString& text) override { notifications << QStringList{title, text}; }

    QList<QStringList> notifications; // {title, text} each

    QString clipboard;

private:
    AlertAnswer scripted(const Alert& shown);

    std::deque<Answer> answers;
};
