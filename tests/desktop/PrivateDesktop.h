#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>

struct xcb_connection_t;

// A private X server for one test: Xvfb on a display number it picks itself, no TCP,
// no window manager and no tray. Ended when it goes.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool isReady() const { return connection != nullptr; }
    QString name() const { return display; } // ":N"

    struct Window {
        uint32_t id = 0;
        qint64 pid = 0; // _NET_WM_PID, 0 when not set
        QString title;  // _NET_WM_NAME
        bool viewable = false;
    };
    // The top-level windows, lowest first (the server's stacking order).
    QList<Window> windows() const;
    // A viewable window of process `pid` titled `title`; 0 when there is none.
    uint32_t viewableWindow(qint64 pid, const QString& title) const;
    // A property of `window` as its bytes (any type); empty when it is not set.
    QByteArray property(uint32_t window, const char* name) const;
    // Whether `window` is the highest viewable window on the screen.
    bool isTopmost(uint32_t window) const;

    // Maps a plain window of our own above every other one.
    uint32_t cover();
    // Asks the window's owner to close it, as a window manager's close button does.
    void close(uint32_t window);

private:
    uint32_t atom(const char* name) const;

    QProcess server;
    QString display;
    xcb_connection_t* connection = nullptr;
    uint32_t root = 0;
};

// A private session bus: its own dbus-daemon with a socket in a temporary folder and
// no services to start on demand. Ended when it goes.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool isReady() const { return !busAddress.isEmpty(); }
    QString address() const { return busAddress; }

private:
    QTemporaryDir dir;
    QProcess daemon;
    QString busAddress;
};
