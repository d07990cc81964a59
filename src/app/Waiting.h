#pragma once

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

// The one floating progress window: a spinner and at most two lines of text. It never
// takes focus; the operation that shows it also hides it.
class Waiting {
public:
    Waiting() = default;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void show(const QString& text);
    void update(const QString& text);
    void hide();

    QWidget* window() const { return panel; }
    QLabel* label() const { return line; }
    bool visible() const;
    // The last text given, before any cut.
    const QString& text() const { return fullText; }

    // `text` as it fits `lines` lines of `width` pixels, the cut marked with "…".
    static QString fitted(const QString& text, const QFont& font, int width, int lines);

private:
    void setText(const QString& text);

    QWidget* panel = nullptr; // owned; the label lives inside it
    QLabel* line = nullptr;
    QString fullText;
};
