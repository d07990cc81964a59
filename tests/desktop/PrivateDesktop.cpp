/*
 * Starts and ends the private Xvfb server and dbus-daemon that desktop tests run against, and
 * inspects the X server over one xcb connection. Each constructor launches its helper and reads
 * the helper's first line of standard output through firstLine: Xvfb's display number, or the
 * daemon's bus address. An empty line leaves the object unready. VirtualDisplay keeps the
 * connection and root from its constructor for every later query, and windows() is the list that
 * viewableWindow and isTopmost filter. Destructors end the helper through end(), which tries
 * terminate before kill.
 */
#include "PrivateDesktop.h"

#include <QDeadlineTimer>
#include <QFile>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {
// Reads one line from a starting helper's standard output (its address or display).
QByteArray firstLine(QProcess& process, int timeoutMs)
{
    // The deadline bounds the whole wait, not each read; the 100 ms slices let the loop notice
    // both the deadline and a helper that has exited.
    QDeadlineTimer deadline(timeoutMs);
    QByteArray out;
    while (!out.contains('\n') && process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    // Only a complete line counts: a partial line at timeout or exit gives an empty array, which
    // callers treat as failure. Example: output "99\n" returns "99".
    return out.contains('\n') ? out.left(out.indexOf('\n')).trimmed() : QByteArray();
}

// Stops a helper with terminate, waits up to ten seconds, then kills it and waits again with
// waitForFinished's default timeout.
void end(QProcess& process)
{
    // Covers a helper that never started or has already exited, so destructors can call this in
    // every case.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}
} // namespace

VirtualDisplay::VirtualDisplay()
{
    // -displayfd: the server takes the first free display number and writes it once it
    // accepts connections, so parallel tests never race for one.
    server.setProcessChannelMode(QProcess::SeparateChannels);
    // Server messages on stderr are discarded; only stdout carries the display number.
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("800x600x24")});
    // Without a number within 30 s the display stays unready: connection remains null and
    // isReady() is false.
    const QByteArray number = firstLine(server, 30000);
    if (number.isEmpty())
        return;
    display = QStringLiteral(":") + QString::fromLatin1(number);
    int screenNumber = 0;
    // xcb_connect returns a connection object even when it fails, so the error has to be checked
    // and the object still disconnected.
    xcb_connection_t* c = xcb_connect(display.toLatin1().constData(), &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Advances to the screen that the display string named; for ":N" that is screen 0, so the loop
    // does nothing.
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    root = it.data->root;
    // Assigned last, so isReady() turns true only once root is known.
    connection = c;
}

VirtualDisplay::~VirtualDisplay()
{
    // The client disconnects while Xvfb is still alive; the server is ended only afterwards.
    if (connection)
        xcb_disconnect(connection);
    end(server);
}

uint32_t VirtualDisplay::atom(const char* name) const
{
    // One round trip per call; only_if_exists is 0, so an unknown name is created on the server. A
    // missing reply gives XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const uint32_t result = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return result;
}

QList<VirtualDisplay::Window> VirtualDisplay::windows() const
{
    QList<Window> result;
    if (!connection)
        return result;
    const uint32_t pidAtom = atom("_NET_WM_PID");
    const uint32_t nameAtom = atom("_NET_WM_NAME");
    const uint32_t utf8 = atom("UTF8_STRING");
    // query_tree lists root's direct children bottom to top in stacking order, which isTopmost
    // relies on. Each child then costs three more round trips.
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return result;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        Window w;
        w.id = children[i];
        if (auto* a = xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, w.id), nullptr)) {
            w.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
        }
        if (auto* p = xcb_get_property_reply(connection,
                                             xcb_get_property(connection, 0, w.id, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                                             nullptr)) {
            // One CARDINAL is 4 bytes; an unset property (length 0) or any other length leaves pid
            // at 0.
            if (xcb_get_property_value_length(p) == 4)
                w.pid = *static_cast<const uint32_t*>(xcb_get_property_value(p));
            std::free(p);
        }
        // The length is in 32-bit units, so titles up to 4096 bytes are read; a property of
        // another type comes back with no value and gives an empty title.
        if (auto* n = xcb_get_property_reply(connection,
                                             xcb_get_property(connection, 0, w.id, nameAtom, utf8, 0, 1024), nullptr)) {
            w.title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(n)),
                                        xcb_get_property_value_length(n));
            std::free(n);
        }
        result << w;
    }
    std::free(tree);
    return result;
}

QByteArray VirtualDisplay::property(uint32_t window, const char* name) const
{
    QByteArray value;
    if (!connection)
        return value;
    if (auto* p = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr)) {
        value = QByteArray(static_cast<const char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
        std::free(p);
    }
    return value;
}

uint32_t VirtualDisplay::viewableWindow(qint64 pid, const QString& title) const
{
    // Returns the first match in stacking order; 0 means none, since no window id is 0.
    for (const Window& w : windows())
        if (w.viewable && w.pid == pid && w.title == title)
            return w.id;
    return 0;
}

bool VirtualDisplay::isTopmost(uint32_t window) const
{
    uint32_t top = 0;
    // Each viewable window overwrites top, so the last one, the highest in the stack, is the one
    // kept.
    for (const Window& w : windows())
        if (w.viewable)
            top = w.id;
    // top != 0 rejects window 0 and the case where nothing is viewable.
    return top != 0 && top == window;
}

uint32_t VirtualDisplay::cover()
{
    // Takes size and visual from the first screen, which matches root on the single-screen display
    // started above.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t w = xcb_generate_id(connection);
    // A full-screen child of root; mapped after every other window, it lands on top of the stack.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, w, root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection, w);
    // A round trip: the window is viewable once this returns.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return w;
}

void VirtualDisplay::close(uint32_t window)
{
    xcb_client_message_event_t event;
    // The 32-byte event is sent as it is, so zeroing keeps the fields left unset, such as
    // data32[2..4], empty.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // propagate 0 with an empty event mask delivers the event only to the client that created the
    // window; the flush sends it now, as no reply is awaited.
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

SessionBus::SessionBus()
{
    // The system's session configuration would start desktop services on demand; this
    // bus knows none, so every name the app asks for is either ours or absent.
    const QString config = dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    // If the config cannot be written, the daemon is never started and busAddress stays empty, so
    // isReady() is false.
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:dir=%1</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n")
                   .arg(dir.path())
                   .toUtf8());
    file.close();
    daemon.setStandardErrorFile(QProcess::nullDevice());
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                 QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // --print-address=1 writes the address and a newline on stdout, which firstLine waits for.
    busAddress = QString::fromUtf8(firstLine(daemon, 30000));
}

SessionBus::~SessionBus()
{
    // The daemon ends before the members are destroyed, so the temporary folder holding its socket
    // and config is removed only after it has exited.
    end(daemon);
}
