#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <variant>

// One request handed to the desktop, written down as data: the way it goes and its exact
// arguments. PlatformProfile says what each system gets; QtDesktop carries it out.

// A method call on the D-Bus session bus.
struct BusCall {
    QString service;
    QString objectPath;
    QString interface;
    QString method;
    QVariantList arguments;
};

// A program started on its own; nobody waits for it.
struct ProgramCall {
    QString program;
    QStringList arguments;
};

// The message bubble of the app's own tray icon.
struct TrayMessage {
    QString title;
    QString text;
};

using DesktopCall = std::variant<BusCall, ProgramCall, TrayMessage>;
