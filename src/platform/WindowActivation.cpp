#include "platform/WindowActivation.h"

#include <QGuiApplication>
#include <QWidget>

void showAndActivate(QWidget* window)
{
    if (window->isMinimized() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        window->hide();
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}
