#include "platform/Waiting.h"

#include "platform/UserInput.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

namespace {
// The panel as drawn for a text of up to two lines.
constexpr int panelWidth = 340;
constexpr int panelHeight = 92;
constexpr int labelLeft = 58;
constexpr int labelWidth = 258;
constexpr int labelHeight = 32;
constexpr int labelTop = panelHeight - 30 - labelHeight;
constexpr int rightMargin = panelWidth - labelLeft - labelWidth;
constexpr int bottomMargin = panelHeight - labelTop - labelHeight;
// A longer text widens the panel up to this label width; what still takes more than
// two lines there wraps onto more, and only a text past `mostLines` is cut.
constexpr int widestLabel = 440;
constexpr int mostLines = 8;
// With "Прервать" the panel grows by a row below the text for the button.
constexpr int buttonRow = 36;

// Rotating dots; it only ticks while on screen, so a hidden panel costs nothing.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent)
        : QWidget(parent)
    {
        ticker.setInterval(80);
        QObject::connect(&ticker, &QTimer::timeout, this, [this] {
            step = (step + 1) % 12;
            QWidget::update();
        });
    }

protected:
    void showEvent(QShowEvent*) override { ticker.start(); }
    void hideEvent(QHideEvent*) override { ticker.stop(); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        const QColor ink = palette().color(QPalette::WindowText);
        for (int i = 0; i < 12; ++i) {
            QColor c = ink;
            c.setAlphaF(0.15 + 0.85 * ((i + 12 - step) % 12) / 11.0);
            p.setPen(QPen(c, 2.0, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -5), QPointF(0, -9));
            p.rotate(30);
        }
    }

private:
    QTimer ticker;
    int step = 0;
};

const QString panelName = QStringLiteral("waiting");

// A frameless floating panel that can be dragged by its background.
class Panel : public QWidget {
public:
    Panel()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    {
        setObjectName(panelName);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(panelWidth, panelHeight);
        setAutoFillBackground(true);
    }
    QElapsedTimer shownFor;

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        grabOffset = e->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (e->buttons() & Qt::LeftButton)
            move(e->globalPosition().toPoint() - grabOffset);
    }

private:
    QPoint grabOffset;
};

// A screen reader announces the panel as an alert, by its text; a plain widget would be
// a nameless filler.
QAccessibleInterface* panelAccessible(const QString&, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->isWindow() && widget->objectName() == panelName && dynamic_cast<Panel*>(widget))
        return new QAccessibleWidget(widget, QAccessible::AlertMessage);
    return nullptr;
}
} // namespace

Waiting::~Waiting()
{
    delete panel;
}

bool Waiting::visible() const
{
    return !shown.empty() && panel && panel->isVisible();
}

namespace {
// Where each word-wrapped line of `text` starts.
QList<qsizetype> lineStarts(const QString& text, const QFont& font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<qsizetype> starts;
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
        l.setLineWidth(width);
        starts << l.textStart();
    }
    layout.endLayout();
    return starts;
}
} // namespace

QString Waiting::fitted(const QString& text, const QFont& font, int width, int lines)
{
    const QList<qsizetype> starts = lineStarts(text, font, width);
    if (starts.size() <= lines)
        return text;
    // Keep the full lines before the last one; the last shows as much as fits, then "…".
    // Wrapping may measure a hair differently from eliding, so check and narrow.
    const QString head = text.left(starts.at(lines - 1));
    const QString rest = text.mid(starts.at(lines - 1));
    const QFontMetrics metrics(font);
    QString candidate;
    for (int w = width; w > 0; w -= 4) {
        candidate = head + metrics.elidedText(rest, Qt::ElideRight, w);
        if (lineStarts(candidate, font, width).size() <= lines)
            break;
    }
    return candidate;
}

void Waiting::setText(const QString& text)
{
    fullText = text;
    line->setToolTip(text);
    panel->setAccessibleName(text);
    // The narrowest width (from the usual one up) that holds the text in two lines;
    // failing that the widest, with as many lines as the text needs.
    const QFont font = line->font();
    int width = labelWidth;
    while (width < widestLabel && lineStarts(text, font, width).size() > 2)
        width = qMin(widestLabel, width + 8);
    const QString shown = fitted(text, font, width, mostLines);
    // Measured as the label measures a wrapped text.
    const int height = qMax(labelHeight, QFontMetrics(font).boundingRect(QRect(0, 0, width, 1 << 20),
                                                                        Qt::TextWordWrap, shown).height());
    line->setText(shown);
    line->setGeometry(labelLeft, labelTop, width, height);
    layOut();
}

void Waiting::layOut()
{
    const QRect text = line->geometry();
    const bool offered = cancellable();
    const QSize size(text.right() + 1 + rightMargin, text.bottom() + 1 + bottomMargin + (offered ? buttonRow : 0));
    panel->setFixedSize(size);
    // Level with the text: where the panel's own layout has it for two lines.
    spinner->move(24, text.top() + (text.height() - 20) / 2 + 2);
    stop->move(size.width() - 16 - stop->width(), size.height() - 12 - stop->height());
}

std::vector<Waiting::Shown>::iterator Waiting::find(const void* owner)
{
    return std::find_if(shown.begin(), shown.end(), [owner](const Shown& s) { return s.owner == owner; });
}

void Waiting::build()
{
    static const bool accessible = [] {
        QAccessible::installFactory(panelAccessible);
        return true;
    }();
    Q_UNUSED(accessible);
    panel = new Panel;
    spinner = new Spinner(panel);
    // Qt measures from the top left; the layout table measures from the bottom left.
    spinner->setGeometry(24, panelHeight - 34 - 20, 20, 20);
    line = new QLabel(panel);
    QFont font = QApplication::font();
    // 13 points as the layout means them: one point per logical pixel.
    font.setPixelSize(13);
    line->setFont(font);
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::NoTextInteraction);
    line->setGeometry(labelLeft, labelTop, labelWidth, labelHeight);
    line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    stop = new QPushButton(QStringLiteral("Прервать"), panel);
    // The keyboard's way to stop: the button has the focus, Space and Return press it.
    stop->setFocusPolicy(Qt::StrongFocus);
    stop->setAutoDefault(true);
    stop->adjustSize();
    QObject::connect(stop, &QPushButton::clicked, panel, [this] {
        // Once: a second click, or one after the work ended, does nothing.
        stop->setEnabled(false);
        if (shown.empty())
            return;
        if (std::function<void()> cancel = std::exchange(shown.back().cancel, nullptr))
            cancel();
    });
}

void Waiting::present()
{
    if (shown.empty()) {
        if (panel)
            panel->hide();
        return;
    }
    const bool first = !panel;
    if (first)
        build();
    const Shown& top = shown.back();
    setText(top.text);
    const bool offered = bool(top.cancel);
    stop->setVisible(offered);
    stop->setEnabled(offered);
    panel->setAccessibleDescription(offered ? QStringLiteral("Прервать: Пробел или Ввод") : QString());
    // Centred once, at its first size; afterwards it stays where the user left it.
    if (QScreen* screen = QGuiApplication::primaryScreen(); first && screen)
        panel->move(screen->availableGeometry().center() - panel->rect().center());
    // The answer to the user's click (or key) takes the keyboard; a window that comes on
    // its own leaves it where the user is.
    const bool takeKeys = UserInput::recent() || QGuiApplication::focusWindow();
    panel->setAttribute(Qt::WA_ShowWithoutActivating, !takeKeys);
    auto* self = static_cast<Panel*>(panel);
    if (!panel->isVisible())
        self->shownFor.start();
    panel->show();
    panel->raise();
    if (takeKeys) {
        panel->activateWindow();
        if (offered)
            stop->setFocus(Qt::OtherFocusReason);
    }
}

void Waiting::show(const void* owner, const QString& text, std::function<void()> cancel)
{
    if (const auto it = find(owner); it != shown.end())
        shown.erase(it);
    shown.push_back({owner, text, std::move(cancel), ++shows});
    present();
}

void Waiting::update(const void* owner, const QString& text)
{
    const auto it = find(owner);
    if (it == shown.end())
        return;
    it->text = text;
    if (std::next(it) == shown.end())
        setText(text);
}

void Waiting::hide(const void* owner)
{
    const auto it = find(owner);
    if (it == shown.end())
        return;
    const bool onScreen = std::next(it) == shown.end();
    shown.erase(it);
    if (onScreen)
        present();
}

bool Waiting::raise(const void* owner)
{
    const auto it = find(owner);
    if (it == shown.end())
        return false;
    std::rotate(it, std::next(it), shown.end());
    present();
    return true;
}

std::function<void()> Waiting::briefly(const void* owner, const QString& note)
{
    show(owner, note);
    const quint64 serial = shown.back().serial;
    return [this, owner, serial] {
        const auto it = find(owner);
        // Hidden already, or shown again since for the next step: that one stays.
        if (it == shown.end() || it->serial != serial)
            return;
        const auto* self = static_cast<Panel*>(panel);
        const qint64 onScreen = self && self->shownFor.isValid() ? self->shownFor.elapsed() : leastShown.count();
        const bool alone = shown.size() == 1;
        if (onScreen >= leastShown.count() || !alone) {
            hide(owner);
            return;
        }
        // The work is over (nothing offers to stop it, nothing can bring it back), but
        // the window stays its least time; new work meanwhile takes it over.
        shown.erase(it);
        QTimer::singleShot(leastShown.count() - onScreen, &timers, [this] {
            if (shown.empty() && panel)
                panel->hide();
        });
    };
}
