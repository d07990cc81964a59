#include "platform/WindowActivation.h"

#include <QGuiApplication>
#include <QWidget>

void showAndActivate(QWidget* window)
{
    // Wayland tells a program neither that its window was minimised nor lets it restore
    // one: a shown window without the keyboard is mapped anew.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && window->isVisible()
        && (window->isMinimized() || !window->isActiveWindow()))
        window->hide();
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}
