#include "app/StatusWindow.h"

#include "platform/WindowActivation.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// One menu item as a control: a check box for a checkable item, a button otherwise,
// following the item's text, hint, state and visibility.
QWidget* controlFor(QAction* action, QWidget* parent)
{
    QAbstractButton* control = action->isCheckable() ? static_cast<QAbstractButton*>(new QCheckBox(parent))
                                                     : static_cast<QAbstractButton*>(new QPushButton(parent));
    control->setObjectName(QStringLiteral("menuItem"));
    const auto follow = [action, control] {
        control->setText(action->text());
        control->setToolTip(action->toolTip() == QString(action->text()).remove(QLatin1Char('&')) ? QString()
                                                                                                 : action->toolTip());
        control->setEnabled(action->isEnabled());
        control->setVisible(action->isVisible());
        if (action->isCheckable())
            control->setChecked(action->isChecked());
    };
    follow();
    QObject::connect(action, &QAction::changed, control, follow);
    QObject::connect(control, &QAbstractButton::clicked, action, [action, follow] {
        action->trigger();
        follow();
    });
    return control;
}
} // namespace

StatusWindow::StatusWindow(QMenu* menu, QAction* statusLine, std::function<void()> looked)
    : looked(std::move(looked))
{
    setWindowTitle(QGuiApplication::applicationDisplayName());
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* layout = new QVBoxLayout(this);
    status = new QLabel;
    status->setObjectName(QStringLiteral("statusLine"));
    QFont bold = status->font();
    bold.setBold(true);
    status->setFont(bold);
    status->setTextFormat(Qt::PlainText);
    status->setText(statusLine->text());
    connect(statusLine, &QAction::changed, status, [this, statusLine] { status->setText(statusLine->text()); });
    layout->addWidget(status);

    auto* note = new QLabel(QStringLiteral("Значок Korvela не может появиться в области уведомлений, поэтому меню собрано "
                                           "в этом окне. Окно можно закрыть: повторный запуск программы откроет его снова."));
    note->setObjectName(QStringLiteral("note"));
    note->setWordWrap(true);
    note->setMinimumWidth(340);
    // A layout gives a wrapped label only one line's height when items appear later.
    note->setMinimumHeight(note->heightForWidth(note->minimumWidth()));
    layout->addWidget(note);

    for (QAction* action : menu->actions()) {
        if (action == statusLine)
            continue;
        if (action->isSeparator()) {
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            layout->addWidget(line);
            continue;
        }
        layout->addWidget(controlFor(action, this));
    }
    // The menu's keys (Ctrl+O, Ctrl+Q) work in the window too.
    addActions(menu->actions());
}

void StatusWindow::bringForward()
{
    // A window that is already shown gets no show event; the user looks at it all the same.
    const bool shownAlready = isVisible() && !isMinimized();
    showAndActivate(this);
    if (shownAlready && looked)
        looked();
}

void StatusWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (looked)
        looked();
}

QString StatusWindow::statusText() const
{
    return status->text();
}
