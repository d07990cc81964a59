#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QWidget;

// The one floating progress window: a spinner and a text, and for work that can be
// stopped a "Прервать" button. A text longer than two lines widens the window, then
// wraps onto more lines, so it shows whole (only an absurdly long one is cut). Shown as
// the answer to a click, it takes the keyboard, so "Прервать" has the focus and Space or
// Return stops the work; one that comes on its own does not take it from another
// program. A screen reader announces it as an alert with its text. Each piece of work
// shows it under its own name (`owner`: the flow doing the work) and hides it when done;
// the newest is on screen, and when it ends the window goes back to the work still under
// way before it, with its text and its "Прервать".
class Waiting {
public:
    Waiting() = default;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // With `cancel`, the panel offers "Прервать", which calls it once; every show sets
    // the offer afresh, so a show without one has no button.
    void show(const void* owner, const QString& text, std::function<void()> cancel = {});
    // The owner's new text; nothing once it has hidden.
    void update(const void* owner, const QString& text);
    void hide(const void* owner);
    // Brings the owner's window forward; false when it shows none.
    bool raise(const void* owner);

    // For work the user waits for off the main thread: shows `note` at once, so the click
    // is answered, and the returned call (made when the work is done) ends it. The window
    // itself stays until `leastShown` after it appeared: a window that flashes up and
    // vanishes reads as a glitch, and the answer (often an alert) comes over it meanwhile.
    std::function<void()> briefly(const void* owner, const QString& note);
    std::chrono::milliseconds leastShown{300};

    QWidget* window() const { return panel; }
    QLabel* label() const { return line; }
    // The "Прервать" button; on screen only while a cancel is offered.
    QPushButton* cancelButton() const { return stop; }
    // What is on screen offers "Прервать".
    bool cancellable() const { return !shown.empty() && shown.back().cancel; }
    // Work is on screen (a window that only stays its least time after its work ended
    // does not count).
    bool visible() const;
    // The last text on screen, before any cut.
    const QString& text() const { return fullText; }

    // `text` as it fits `lines` lines of `width` pixels, the cut marked with "…".
    static QString fitted(const QString& text, const QFont& font, int width, int lines);

private:
    struct Shown {
        const void* owner;
        QString text;
        std::function<void()> cancel;
        quint64 serial = 0; // which show this is, so a late hide leaves a newer one alone
    };
    std::vector<Shown>::iterator find(const void* owner);
    // Puts the newest work on screen, or hides the window when none is left.
    void present();
    void build();
    // Sizes the label to show `text` and the panel around it.
    void setText(const QString& text);
    void layOut();

    QWidget* panel = nullptr; // owned; the spinner, the label and the button live inside it
    QWidget* spinner = nullptr;
    QLabel* line = nullptr;
    QPushButton* stop = nullptr;
    std::vector<Shown> shown; // the last one is on screen
    QString fullText;
    quint64 shows = 0;
    QObject timers; // the context of briefly()'s timers: none outlives the window
};
