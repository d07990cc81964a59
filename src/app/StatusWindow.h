#pragma once

#include <QWidget>
#include <functional>

class QAction;
class QLabel;
class QMenu;

// The way in where the desktop shows no tray icon: a small window with the status line
// and every action of the tray menu, kept in step with the menu. Closing only hides it.
// `looked` is called whenever the user is shown the window: it appears (also from
// minimised) or is brought forward.
class StatusWindow : public QWidget {
public:
    StatusWindow(QMenu* menu, QAction* statusLine, std::function<void()> looked = {});

    // Shows the window, or brings it to the front if it is already shown.
    void bringForward();
    QString statusText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* status = nullptr;
    std::function<void()> looked;
};
