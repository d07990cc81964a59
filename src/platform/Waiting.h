#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class QLabel;
class QPushButton;
class QWidget;

// The one floating progress window: a spinner and at most two lines of text, and for
// work that can be stopped a "Прервать" button. It never takes focus; the operation
// that shows it also hides it.
class Waiting {
public:
    Waiting() = default;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // With `cancel`, the panel offers "Прервать", which calls it once; every show sets
    // the offer afresh, so a show without one has no button.
    void show(const QString& text, std::function<void()> cancel = {});
    void update(const QString& text);
    void hide();

    // For work the user waits for off the main thread: shows `note` unless the returned
    // call (made when the work is done) comes within `delay`. The call hides the window
    // again if it was shown.
    std::function<void()> briefly(const QString& note);
    std::chrono::milliseconds delay{250};

    QWidget* window() const { return panel; }
    QLabel* label() const { return line; }
    // The "Прервать" button; on screen only while a cancel is offered.
    QPushButton* cancelButton() const { return stop; }
    bool cancellable() const { return bool(onCancel); }
    bool visible() const;
    // The last text given, before any cut.
    const QString& text() const { return fullText; }

    // `text` as it fits `lines` lines of `width` pixels, the cut marked with "…".
    static QString fitted(const QString& text, const QFont& font, int width, int lines);

private:
    void setText(const QString& text);
    void offer(std::function<void()> cancel);

    QWidget* panel = nullptr; // owned; the label and the button live inside it
    QLabel* line = nullptr;
    QPushButton* stop = nullptr;
    std::function<void()> onCancel;
    QString fullText;
    QObject timers; // the context of briefly()'s timers: none outlives the window
};
