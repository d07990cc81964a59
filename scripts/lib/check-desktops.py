"""The desktop checks behind scripts/check-desktops: the app on sway with waybar, on an X
server with an XEmbed tray and, where it starts, on headless GNOME Shell, each with its own
session bus and throwaway HOME. One PASS, FAIL, SKIPPED or KNOWN (a known shortfall, not
failing the run) line a check; exit status 1 when one failed.

Usage: check-desktops.py BUILD_DIR WORK_DIR PREFIX
  BUILD_DIR holds korvela-server and its resources; WORK_DIR is an empty folder of the
  user this runs as; PREFIX is the build installed there (launcher entry, icons).
  check-desktops.py atspi ACTION … runs one accessibility step in a process of its own
  (the accessibility library binds to one bus a process).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

RUSSIAN_COPY = "Скопировать пароль для входа"
APP_ID = "korvela-server"
SENTINEL = "korvela-check: the clipboard before the copy"
DARK_PANEL = (0x1d, 0x1d, 0x1d)
LIGHT_PANEL = (0xf6, 0xf5, 0xf4)
failed = False


def say(status, stack, check, detail=""):
    global failed
    if status == "FAIL":
        failed = True
    line = f"{status:7} {stack}: {check}"
    print(line + (f" — {detail}" if detail else ""), flush=True)


def check(stack, name, ok, detail=""):
    say("PASS" if ok else "FAIL", stack, name, detail)
    return ok


def until(probe, seconds, step=0.2):
    """The first true value probe returns within seconds, else the last one."""
    end = time.monotonic() + seconds
    value = None
    while True:
        try:
            value = probe()
        except Exception:  # a window, bus name or file not there yet
            value = None
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as reply:
            return reply.status == 200
    except Exception:
        return False


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def visible_on(pixels, panel):
    """How much of an icon's ink stands out on a panel: the share of its opaque pixels,
    blended onto the panel, with a contrast of 3:1 or more (what non-text marks need)."""
    ink = 0
    standing_out = 0
    for r, g, b, a in pixels:
        if a < 128:
            continue
        ink += 1
        blended = tuple((c * a + p * (255 - a)) / 255 for c, p in zip((r, g, b), panel))
        if contrast(blended, panel) >= 3:
            standing_out += 1
    return standing_out / ink if ink else 0.0


class Bus:
    """A connection to one private session bus."""

    def __init__(self, address):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(self, dest, path, iface, method, args=None, timeout=3000):
        reply = self.conn.call_sync(dest, path, iface, method, args, None, self.Gio.DBusCallFlags.NONE, timeout, None)
        return reply.unpack() if reply is not None else ()

    def prop(self, dest, path, iface, name):
        return self.call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                         self.GLib.Variant("(ss)", (iface, name)))[0]

    def props(self, dest, path, iface):
        return self.call(dest, path, "org.freedesktop.DBus.Properties", "GetAll", self.GLib.Variant("(s)", (iface,)))[0]

    def pid_of(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", self.GLib.Variant("(s)", (name,)))[0]

    def has_owner(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", self.GLib.Variant("(s)", (name,)))[0]


class Stack:
    """One desktop: its folder, environment and the processes it started, ended last first."""

    def __init__(self, name, work, build, prefix):
        self.name, self.build, self.prefix = name, build, prefix
        self.dir = os.path.join(work, name)
        self.home = os.path.join(self.dir, "home")
        self.run = os.path.join(self.dir, "run")
        os.makedirs(self.home)
        os.makedirs(self.run, mode=0o700)
        self.procs = []
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND", "QT_", "DBUS_", "KORVELA_")) and k not in ("DISPLAY", "SWAYSOCK")}
        # The installed build on PATH as well: desktops drop a launcher entry whose program
        # they cannot find.
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.run, LANG="C.UTF-8",
                   PATH=f"{prefix}/bin:{env.get('PATH', '/usr/bin:/bin')}",
                   XDG_DATA_DIRS=f"{prefix}/share:/usr/local/share:/usr/share")
        self.env = env
        self.bus = None
        # Not a first start: the greeting would cover what is checked.
        data = os.path.join(self.home, ".local/share/Korvela")
        os.makedirs(data, mode=0o700)
        open(os.path.join(data, ".welcome-done"), "w").close()
        self.data = data

    def log(self, what):
        return open(os.path.join(self.dir, what + ".log"), "ab")

    def start(self, argv, log, env=None, **kw):
        p = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=self.log(log),
                             stderr=subprocess.STDOUT, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, grace=15):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def end(self):
        for p in reversed(list(self.procs)):
            self.stop(p, 10)

    def session_bus(self, services=False):
        """A private session bus; with services, one that starts desktop services on demand."""
        config = os.path.join(self.dir, "bus.conf")
        servicedirs = "<standard_session_servicedirs/>" if services else ""
        with open(config, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={self.run}</listen><auth>EXTERNAL</auth>{servicedirs}
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
""")
        out = os.path.join(self.dir, "bus.address")
        p = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=open(out, "w"), stderr=self.log("bus"))
        self.procs.append(p)
        address = until(lambda: open(out).readline().strip(), 5, 0.05)
        if not address:
            raise RuntimeError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.bus = Bus(address)

    def app_env(self, **extra):
        env = dict(self.env)
        env.update(KORVELA_SERVER_PORT=str(free_port()),
                   KORVELA_OLLAMA_URL=f"http://127.0.0.1:{free_port()}",
                   KORVELA_STOP_GRACE_MS="3000")
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def start_app(self, **extra):
        env = self.app_env(**extra)
        p = self.start([os.path.join(self.build, "korvela-server")], "app", env)
        p.port = int(env["KORVELA_SERVER_PORT"])
        p.env = env
        return p

    def second_start(self, app):
        """Starts the app again as a user would; it hands over to the running one and leaves."""
        return subprocess.run([os.path.join(self.build, "korvela-server")], env=app.env, stdin=subprocess.DEVNULL,
                              stdout=self.log("second-start"), stderr=subprocess.STDOUT, timeout=20).returncode

    def password(self):
        with open(os.path.join(self.data, "secrets.env")) as f:
            for line in f:
                if line.startswith("APP_AUTH_TOKEN="):
                    return line.split("=", 1)[1].strip()
        return None

    def failing_resources(self):
        """Resources whose backend dies at once, as a broken installation's does."""
        res = os.path.join(self.dir, "failing-resources")
        os.makedirs(os.path.join(res, "python/bin"))
        os.symlink(os.path.join(self.build, "resources/backend"), os.path.join(res, "backend"))
        python = os.path.join(res, "python/bin/python3")
        with open(python, "w") as f:
            f.write("#!/bin/sh\necho 'Traceback (most recent call last):' >&2\n"
                    "echo 'RuntimeError: the check-desktops backend fails on purpose' >&2\nexit 1\n")
        os.chmod(python, 0o755)
        return res


# --- StatusNotifierItem and dbusmenu -----------------------------------------------------

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def app_item(bus, pid):
    """The (service, path) of the app's registered item, or None."""
    items = bus.prop(WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisteredStatusNotifierItems")
    for entry in items:
        service, _, path = entry.partition("/")
        path = "/" + path if path else "/StatusNotifierItem"
        try:
            if bus.pid_of(service) == pid:
                return service, path
        except Exception:
            continue
    return None


def menu_layout(bus, service, path):
    """The item's menu tree, from the object its Menu property names."""
    from gi.repository import GLib
    menu = bus.prop(service, path, ITEM, "Menu")
    _, layout = bus.call(service, menu, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
    return layout


def menu_items(layout):
    """(id, properties) of every item, depth first."""
    ident, props, children = layout
    yield ident, props
    for child in children:
        yield from menu_items(child)


def menu_label(props):
    return props.get("label", "").replace("_", "")


def click_menu(bus, service, path, label):
    """Clicks the item with that label as a panel does: the menu opens, the item is clicked."""
    from gi.repository import GLib
    menu = bus.prop(service, path, ITEM, "Menu")
    bus.call(service, menu, MENU, "AboutToShow", GLib.Variant("(i)", (0,)))
    for ident, props in menu_items(menu_layout(bus, service, path)):
        if menu_label(props) == label:
            bus.call(service, menu, MENU, "Event", GLib.Variant("(isvu)", (0, "opened", GLib.Variant("i", 0), 0)))
            bus.call(service, menu, MENU, "Event",
                     GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), int(time.time()) & 0xffffffff)))
            return True
    return False


def status_line(bus, service, path):
    """The menu's first item: the status line."""
    for ident, props in menu_items(menu_layout(bus, service, path)):
        if ident != 0 and menu_label(props):
            return menu_label(props)
    return ""


def tooltip_text(item_props):
    tip = item_props.get("ToolTip")
    if not tip:
        return ""
    _, _, title, text = tip
    return " / ".join(t for t in (title, text) if t)


def find_icon(name, theme_path, data_dirs):
    """The file a panel would draw for a themed icon name (any size, any theme)."""
    roots = ([theme_path] if theme_path else []) + [os.path.join(d, "icons") for d in data_dirs] + ["/usr/share/pixmaps"]
    for root in roots:
        if not os.path.isdir(root):
            continue
        for folder, _, files in os.walk(root):
            for ext in (".svg", ".png"):
                if name + ext in files:
                    return os.path.join(folder, name + ext)
    return None


def pixmap_rgba(pixmaps):
    """The largest of an item's pixmaps (ARGB32, network byte order) as RGBA tuples."""
    w, h, data = max(pixmaps, key=lambda p: p[0] * p[1])
    data = bytes(data)
    return w, h, [(data[i + 1], data[i + 2], data[i + 3], data[i]) for i in range(0, len(data), 4)]


def file_rgba(path, size=48):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file_at_size(path, size, size)
    if not pb.get_has_alpha():
        pb = pb.add_alpha(False, 0, 0, 0)
    data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    return [tuple(data[y * stride + x * n: y * stride + x * n + 4]) for y in range(pb.get_height())
            for x in range(pb.get_width())]


def judge_icon(stack, item_props, data_dirs):
    """Whether the item offers something a host can show on dark and on light panels alike."""
    name = item_props.get("IconName", "")
    theme_path = item_props.get("IconThemePath", "")
    pixmaps = item_props.get("IconPixmap") or []
    seen = [f"IconName «{name}»" if name else "no IconName"]
    ok = False
    if name:
        path = find_icon(name, theme_path, data_dirs)
        if not path:
            seen.append("not found in any icon theme folder")
        elif name.endswith("-symbolic"):
            # Panels draw a symbolic icon in their own text colour.
            seen.append(f"symbolic, found at {path}: the panel draws it in its text colour")
            ok = True
        else:
            pixels = file_rgba(path)
            dark, light = visible_on(pixels, DARK_PANEL), visible_on(pixels, LIGHT_PANEL)
            seen.append(f"{path}: {dark:.0%} of its ink stands out on a dark panel, {light:.0%} on a light one")
            ok = dark >= 0.25 and light >= 0.25
    if pixmaps:
        w, h, pixels = pixmap_rgba(pixmaps)
        dark, light = visible_on(pixels, DARK_PANEL), visible_on(pixels, LIGHT_PANEL)
        seen.append(f"pixmap {w}x{h}: {dark:.0%} of its ink stands out on a dark panel, {light:.0%} on a light one")
        ok = ok or (dark >= 0.25 and light >= 0.25)
    else:
        seen.append("no pixmap")
    return ok, "; ".join(seen)


def bar_shows_icon(png, panel):
    """Whether a screenshot of the bar shows the tray icon standing out from the bar's colour."""
    from PIL import Image
    image = Image.open(png).convert("RGB")
    w, h = image.size
    # Only the tray is on the bar, at its right end.
    region = image.crop((w // 2, 0, w, h))
    pixels = list(region.getdata())
    marks = [p for p in pixels if max(abs(a - b) for a, b in zip(p, panel)) > 12]
    strong = [p for p in marks if contrast(p, panel) >= 3]
    return len(strong) >= 12, f"{len(strong)} pixels of the tray stand out 3:1 from the bar ({len(marks)} differ at all)"


# --- sway and waybar ---------------------------------------------------------------------

WAYBAR_CONFIG = {"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"],
                 "tray": {"icon-size": 22, "spacing": 6}}


def sway_tree(stack):
    out = subprocess.run(["swaymsg", "-t", "get_tree", "-r"], env=stack.env, capture_output=True, text=True,
                         timeout=10).stdout
    return json.loads(out)


def sway_windows(stack, pid):
    def walk(node):
        if node.get("pid") == pid and node.get("type") in ("con", "floating_con"):
            yield node
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            yield from walk(child)
    return list(walk(sway_tree(stack)))


def clipboard_wayland(stack):
    r = subprocess.run(["wl-paste", "-n"], env=stack.env, capture_output=True, text=True, timeout=5)
    return r.stdout if r.returncode == 0 else ""


def start_waybar(stack, panel, ink):
    cfg = os.path.join(stack.dir, "waybar")
    os.makedirs(cfg, exist_ok=True)
    with open(os.path.join(cfg, "config"), "w") as f:
        json.dump(WAYBAR_CONFIG, f)
    with open(os.path.join(cfg, "style.css"), "w") as f:
        f.write("* { border: none; border-radius: 0; min-height: 0; }\n"
                "window#waybar { background: #%02x%02x%02x; color: #%02x%02x%02x; }\n" % (panel + ink))
    return stack.start(["waybar", "-c", os.path.join(cfg, "config"), "-s", os.path.join(cfg, "style.css")], "waybar")


def sway_stack(stack):
    name = "sway + waybar"
    with open(os.path.join(stack.dir, "sway.conf"), "w") as f:
        f.write("output HEADLESS-1 resolution 1024x768\nfocus_on_window_activation focus\n")
    stack.session_bus()
    env = dict(stack.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
    sway = stack.start(["sway", "-c", os.path.join(stack.dir, "sway.conf")], "sway", env)
    socket_path = until(lambda: [f for f in os.listdir(stack.run) if f.startswith("sway-ipc.")], 15)
    display = until(lambda: [f for f in os.listdir(stack.run) if f.startswith("wayland-") and not f.endswith(".lock")], 15)
    if not socket_path or not display or sway.poll() is not None:
        return say("FAIL", name, "sway starts headless", "see sway.log")
    stack.env.update(SWAYSOCK=os.path.join(stack.run, socket_path[0]), WAYLAND_DISPLAY=display[0],
                     XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="sway")

    # The usual login race: the app first, the panel with its tray 3 s later.
    app = stack.start_app()
    time.sleep(3)
    waybar = start_waybar(stack, DARK_PANEL, (0xf0, 0xf0, 0xf0))
    item = until(lambda: app_item(stack.bus, app.pid), 15)
    check(name, "the tray item is registered with a host that starts 3 s after the app", bool(item),
          f"watcher lists {item[0]}{item[1]}" if item else "waybar's watcher lists no item of the app within 15 s")
    if not item:
        # The rest needs the item: the app again, now that the host is there.
        stack.stop(app, 30)
        app = stack.start_app()
        item = until(lambda: app_item(stack.bus, app.pid), 15)
        say("PASS" if item else "FAIL", name, "the tray item is registered with a host that runs before the app",
            "the checks below use this start" if item else "not registered either")
        if not item:
            return
    service, path = item
    if not until(lambda: healthy(app.port), 30):
        return say("FAIL", name, "the backend answers", "no /health within 30 s")
    time.sleep(3.5)  # the next refresh reports it
    props = stack.bus.props(service, path, ITEM)
    line = status_line(stack.bus, service, path)
    tip = tooltip_text(props)
    check(name, "the tooltip shows the status line", bool(line) and line in tip, f"tooltip «{tip}», status line «{line}»")
    check(name, "the item's status is Active while the backend runs", props.get("Status") == "Active",
          f"Status «{props.get('Status')}»")
    data_dirs = stack.env["XDG_DATA_DIRS"].split(":")
    ok, seen = judge_icon(stack, props, data_dirs)
    check(name, "the tray icon contrasts on dark and light panels", ok, seen)
    shot_dark = os.path.join(stack.dir, "waybar-dark.png")
    subprocess.run(["grim", "-g", "0,0 1024x30", shot_dark], env=stack.env, timeout=10)
    ok, seen = bar_shows_icon(shot_dark, DARK_PANEL)
    check(name, "waybar shows the icon on a dark bar", ok, f"{seen}; picture {shot_dark}")

    # The host restarts with a light bar: the item must come back.
    stack.stop(waybar)
    until(lambda: not stack.bus.has_owner(WATCHER), 5)
    waybar = start_waybar(stack, LIGHT_PANEL, (0x20, 0x20, 0x20))
    item = until(lambda: app_item(stack.bus, app.pid), 15)
    check(name, "the tray item comes back when the host restarts", bool(item),
          "registered again" if item else "not registered within 15 s of waybar's restart")
    if item:
        service, path = item
        time.sleep(1.5)  # waybar draws the icon
        shot_light = os.path.join(stack.dir, "waybar-light.png")
        subprocess.run(["grim", "-g", "0,0 1024x30", shot_light], env=stack.env, timeout=10)
        ok, seen = bar_shows_icon(shot_light, LIGHT_PANEL)
        check(name, "waybar shows the icon on a light bar", ok, f"{seen}; picture {shot_light}")

    # A left click: a host opens the item's own menu when the item says it is one, and
    # asks the item to act otherwise.
    is_menu = bool(stack.bus.prop(service, path, ITEM, "ItemIsMenu"))
    if is_menu:
        check(name, "left and right click open the same menu", True, "ItemIsMenu: the host opens the menu")
    else:
        before = sway_windows(stack, app.pid)
        stack.bus.call(service, path, ITEM, "Activate", stack.bus.GLib.Variant("(ii)", (1000, 10)))
        shown = until(lambda: [w for w in sway_windows(stack, app.pid) if w["id"] not in {b["id"] for b in before}], 2)
        check(name, "left and right click open the same menu", False,
              "ItemIsMenu false; Activate " + (f"opened a window «{shown[0].get('name')}»" if shown else "showed nothing"))
        for w in shown or []:
            subprocess.run(["swaymsg", f"[con_id={w['id']}] kill"], env=stack.env, capture_output=True, timeout=10)

    # The copy from the tray menu, with something else on the clipboard before.
    password = stack.password()
    holder = stack.start(["wl-copy", "--foreground", SENTINEL], "wl-copy")
    until(lambda: clipboard_wayland(stack) == SENTINEL, 5)
    before = sway_windows(stack, app.pid)
    if not click_menu(stack.bus, service, path, RUSSIAN_COPY):
        say("FAIL", name, "the copy from the tray", f"no «{RUSSIAN_COPY}» item in the menu")
    else:
        # The status line at once, before the next refresh writes over it.
        lines = []
        for _ in range(10):
            lines.append(status_line(stack.bus, service, path))
            time.sleep(0.1)
        got = until(lambda: clipboard_wayland(stack) == password, 3)
        windows = until(lambda: [w for w in sway_windows(stack, app.pid) if w["id"] not in {b["id"] for b in before}], 2)
        lines.append(status_line(stack.bus, service, path))
        line = " → ".join(dict.fromkeys(lines))
        if got:
            check(name, "the copy from the tray", True, f"the clipboard holds the password; status line «{line}»")
        else:
            clip = clipboard_wayland(stack)
            what = "still the earlier text" if clip == SENTINEL else f"«{clip[:40]}»"
            claims = any("скопирован" in l.lower() for l in lines)
            detail = f"clipboard: {what}; status line «{line}»"
            if windows:
                detail += f"; the app showed a window «{windows[0].get('name')}»"
            check(name, "the copy from the tray", bool(windows) and not claims,
                  detail + ("" if windows else "; no copy window") + ("; it claims the copy" if claims else ""))
            if windows:
                copy_from_window(stack, name, windows[0], password)
    stack.stop(holder)

    # One identity: a second start brings the status window forward, under the entry's id.
    rc = stack.second_start(app)
    windows = until(lambda: sway_windows(stack, app.pid), 8)
    if not windows:
        say("FAIL", name, "a second start shows the status window", f"no window of the app (second start exit {rc})")
    else:
        ids = sorted({w.get("app_id") or "" for w in windows})
        check(name, "the windows' Wayland app id is the launcher entry's", ids == [APP_ID],
              "app_id " + ", ".join(f"«{i}»" for i in ids))
        focused = [w for w in windows if w.get("focused")]
        check(name, "a second start shows the status window and gives it focus", bool(focused),
              f"«{(focused or windows)[0].get('name')}» {'focused' if focused else 'shown without focus'}")
    stack.stop(app, 30)

    # A backend that fails: the item says it needs attention, the tooltip says why.
    # Restarts off: the failure stands at once, as it does after the last restart.
    app = stack.start_app(KORVELA_RESOURCES=stack.failing_resources(), KORVELA_BACKEND_RESTARTS=0)
    item = until(lambda: app_item(stack.bus, app.pid), 15)
    if not item:
        say("FAIL", name, "the item shows the backend's failure", "the item was not registered")
    else:
        service, path = item
        status = until(lambda: stack.bus.prop(service, path, ITEM, "Status") == "NeedsAttention", 20)
        props = stack.bus.props(service, path, ITEM)
        line = status_line(stack.bus, service, path)
        check(name, "the item's status is NeedsAttention when the backend failed", bool(status),
              f"Status «{props.get('Status')}», status line «{line}»")
        tip = tooltip_text(props)
        check(name, "the tooltip says why the backend stopped", bool(line) and line in tip, f"tooltip «{tip}»")
    stack.stop(app, 30)
    stack.stop(waybar)
    subprocess.run(["swaymsg", "exit"], env=stack.env, capture_output=True, timeout=10)


def copy_from_window(stack, name, window, password):
    """The app's copy window: Return on its default button, typed through a virtual keyboard."""
    if not shutil.which("wtype"):
        return say("SKIPPED", name, "one key in the copy window copies", "wtype is not installed")
    subprocess.run(["swaymsg", f"[con_id={window['id']}] focus"], env=stack.env, capture_output=True, timeout=10)
    time.sleep(0.3)
    # The virtual keyboard comes first and the key a moment later: the app binds a
    # keyboard only once the seat has one, and a key sent before that is lost.
    subprocess.run(["wtype", "-s", "700", "-k", "Return", "-s", "300"], env=stack.env, capture_output=True, timeout=10)
    got = until(lambda: clipboard_wayland(stack) == password, 3)
    check(name, "Return in the copy window copies the password", bool(got),
          "the clipboard holds the password" if got else "the clipboard does not hold the password")


# --- X with an XEmbed tray ---------------------------------------------------------------

def x_windows_of(stack, pid):
    r = subprocess.run(["xdotool", "search", "--pid", str(pid)], env=stack.env, capture_output=True, text=True,
                       timeout=10)
    return [int(w) for w in r.stdout.split()]


def x_info(stack, window):
    out = subprocess.run(["xwininfo", "-id", str(window)], env=stack.env, capture_output=True, text=True,
                         timeout=10).stdout
    info = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        info[key] = value.strip()
    return info


def x_tray_icon(stack, pid):
    for w in x_windows_of(stack, pid):
        info = x_info(stack, w)
        try:
            width, height = int(info.get("Width", 0)), int(info.get("Height", 0))
        except ValueError:
            continue
        if 0 < width <= 64 and 0 < height <= 64 and info.get("Map State") == "IsViewable":
            return w
    return None


def x_viewable(stack, pid):
    """The app's viewable windows larger than a tray icon (its menus among them)."""
    found = []
    for w in x_windows_of(stack, pid):
        info = x_info(stack, w)
        if info.get("Map State") == "IsViewable" and int(info.get("Width", 0) or 0) > 64:
            found.append(w)
    return found


def x_top_windows(stack, pid):
    """The app's viewable windows that the window manager manages (they have WM_CLASS)."""
    found = []
    for w in x_windows_of(stack, pid):
        info = x_info(stack, w)
        if info.get("Map State") != "IsViewable" or int(info.get("Width", 0) or 0) <= 64:
            continue
        props = subprocess.run(["xprop", "-id", str(w), "WM_CLASS", "WM_NAME", "_NET_WM_NAME", "_NET_WM_ICON"],
                               env=stack.env, capture_output=True, text=True, timeout=10).stdout
        if "WM_CLASS(STRING) =" in props:
            found.append((w, props))
    return found


def entry_wm_class(prefix):
    """The X class the launcher entry claims: its StartupWMClass, else its own name."""
    with open(os.path.join(prefix, "share/applications", APP_ID + ".desktop")) as f:
        for line in f:
            if line.startswith("StartupWMClass="):
                return line.split("=", 1)[1].strip()
    return APP_ID


def clipboard_x(stack):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=stack.env, capture_output=True, text=True,
                       timeout=5)
    return r.stdout if r.returncode == 0 else ""


class HangingServer:
    """An update server that takes connections and never answers, until let go."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def let_go(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def x_stack(stack):
    name = "Xvfb + XEmbed tray"
    n = 90
    while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
        n += 1
    stack.start(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"], "xvfb")
    stack.env.update(DISPLAY=f":{n}", XDG_SESSION_TYPE="x11")
    if not until(lambda: subprocess.run(["xdpyinfo"], env=stack.env, capture_output=True).returncode == 0, 10):
        return say("FAIL", name, "Xvfb starts", "see xvfb.log")
    stack.session_bus()
    fluxbox = os.path.join(stack.home, ".fluxbox")
    os.makedirs(fluxbox)
    with open(os.path.join(fluxbox, "overlay"), "w") as f:
        f.write("background: none\n")
    with open(os.path.join(fluxbox, "init"), "w") as f:
        # The window manager only: the tray is trayer's.
        f.write(f"session.styleOverlay: {fluxbox}/overlay\nsession.screen0.toolbar.visible: false\n"
                "session.screen0.toolbar.tools: workspacename, iconbar, clock\n")
    stack.start(["fluxbox", "-rc", os.path.join(fluxbox, "init")], "fluxbox")
    # The accessibility bus, as a desktop session starts it.
    stack.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "at-spi")
    until(lambda: stack.bus.has_owner("org.a11y.Bus"), 10)

    updates = HangingServer()
    app = stack.start_app(QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1,
                          KORVELA_UPDATE_BASE=f"http://127.0.0.1:{updates.port}")
    time.sleep(3)
    stack.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                 "--SetDockType", "true", "--expand", "true"], "trayer")
    icon = until(lambda: x_tray_icon(stack, app.pid), 15)
    check(name, "the tray icon is embedded in a tray that starts 3 s after the app", bool(icon),
          f"icon window 0x{icon:x} is viewable" if icon else "no viewable tray icon window of the app within 15 s")
    if not until(lambda: healthy(app.port), 30):
        return say("FAIL", name, "the backend answers", "no /health within 30 s")
    password = stack.password()

    if icon:
        holder = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=stack.env,
                                  stdin=subprocess.PIPE, stdout=stack.log("xclip"), stderr=subprocess.STDOUT)
        holder.stdin.write(SENTINEL.encode())
        holder.stdin.close()
        stack.procs.append(holder)
        until(lambda: clipboard_x(stack) == SENTINEL, 5)
        time.sleep(3.5)  # the Ollama line is shown once its probe answers
        # The menu by mouse, the item by keyboard: the Ollama line, «Открыть Korvela», the copy.
        before = set(x_viewable(stack, app.pid))
        subprocess.run(["xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "3"], env=stack.env,
                       timeout=10)
        until(lambda: set(x_viewable(stack, app.pid)) - before, 5)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Down", "Down", "Down", "Return"], env=stack.env, timeout=10)
        got = until(lambda: clipboard_x(stack) == password, 3)
        clip = clipboard_x(stack)
        check(name, "the copy from the tray", bool(got),
              "the clipboard holds the password" if got else
              "clipboard: " + ("still the earlier text" if clip == SENTINEL else f"«{clip[:40]}»"))
        stack.stop(holder, 3)

    rc = stack.second_start(app)
    windows = until(lambda: x_top_windows(stack, app.pid), 8)
    if not windows:
        say("FAIL", name, "a second start shows the status window", f"no window of the app (second start exit {rc})")
    else:
        for w, props in windows:
            wm_class = next((l.split("=", 1)[1].strip() for l in props.splitlines() if l.startswith("WM_CLASS")), "")
            classes = [c.strip().strip('"') for c in wm_class.split(",")]
            # The entry's StartupWMClass names the window's class or its instance (the
            # name hint); desktops match either to the entry.
            wanted = entry_wm_class(stack.prefix)
            check(name, "the window's X class matches the launcher entry", wanted in classes,
                  f"WM_CLASS {wm_class}, the entry names «{wanted}»")
            has_icon = "_NET_WM_ICON(CARDINAL) =" in props
            check(name, "the status window has a window icon", has_icon,
                  "_NET_WM_ICON set" if has_icon else "no _NET_WM_ICON")

    # The accessibility tree, as a screen reader reads it.
    atspi = [sys.executable, os.path.abspath(__file__), "atspi"]
    probe = subprocess.run(atspi + ["press", str(app.pid), "Проверить обновление…"], env=stack.env,
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        say("FAIL", name, "the status window's buttons in the accessibility tree", probe.stdout + probe.stderr)
    else:
        probe = subprocess.run(atspi + ["waiting", str(app.pid), "Спрашиваю сервер обновлений…"], env=stack.env,
                               capture_output=True, text=True, timeout=30)
        report_probe(name, "the waiting window's accessible name says what it waits for", probe)
        updates.let_go()
        probe = subprocess.run(atspi + ["alert", str(app.pid)], env=stack.env, capture_output=True, text=True,
                               timeout=60)
        report_probe(name, "the alert's accessible name is its title", probe)
    stack.stop(app, 30)


def report_probe(stack_name, name, probe):
    lines = probe.stdout.strip().splitlines()
    verdict = lines[-1] if lines else probe.stderr.strip()[-300:]
    say("PASS" if probe.returncode == 0 else "FAIL", stack_name, name, verdict)


# --- headless GNOME Shell ----------------------------------------------------------------

def gnome_eval(stack, script):
    ok, out = stack.bus.call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                             stack.bus.GLib.Variant("(s)", (script,)), timeout=10000)
    if not ok:
        raise RuntimeError(out)
    # The shell hands the value back as JSON; a string made with JSON.stringify comes twice wrapped.
    value = json.loads(out) if out else None
    return json.loads(value) if isinstance(value, str) else value


GNOME_WINDOWS = """(() => { const Shell = imports.gi.Shell; const t = Shell.WindowTracker.get_default();
return JSON.stringify(global.get_window_actors().map(a => { const w = a.meta_window; const app = t.get_window_app(w);
return {title: w.get_title(), wmclass: w.get_wm_class(), pid: w.get_pid(), minimized: w.minimized,
 focused: global.display.focus_window === w, app: app ? app.get_id() : null, appName: app ? app.get_name() : null,
 icon: app && app.get_icon() ? app.get_icon().to_string() : null}; })); })()"""


def gnome_stack(stack):
    name = "GNOME Shell (Wayland, headless)"
    if not shutil.which("gnome-shell"):
        return say("SKIPPED", name, "all checks", "gnome-shell is not installed (scripts/setup gnome)")
    # GNOME Shell asks the system bus for the login manager; a bus of its own stands in.
    system = os.path.join(stack.dir, "system.conf")
    with open(system, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={stack.run}/system_bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
""")
    stack.start(["dbus-daemon", f"--config-file={system}", "--nofork", "--nopidfile"], "system-bus")
    until(lambda: os.path.exists(f"{stack.run}/system_bus"), 5)
    stack.env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={stack.run}/system_bus"
    stack.session_bus(services=True)
    shell = stack.start(["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1024x768",
                         "--unsafe-mode"], "gnome-shell")
    ready = until(lambda: shell.poll() is None and gnome_eval(stack, "global.display.get_n_monitors()") == 1, 45, 0.5)
    if not ready:
        reason = "it ended" if shell.poll() is not None else "its Eval does not answer"
        return say("SKIPPED", name, "all checks", f"GNOME Shell does not run here: {reason} (see gnome-shell.log)")
    display = [f for f in os.listdir(stack.run) if f.startswith("wayland-") and not f.endswith(".lock")]
    stack.env.update(WAYLAND_DISPLAY=display[0], XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="GNOME")

    app = stack.start_app()
    mine = lambda: [w for w in gnome_eval(stack, GNOME_WINDOWS) if w["pid"] == app.pid]
    windows = until(mine, 20, 0.5)
    check(name, "without a tray the status window appears", bool(windows),
          f"«{windows[0]['title']}»" if windows else "no window of the app within 20 s")
    if not windows:
        return stack.stop(app, 30)
    w = windows[0]
    check(name, "GNOME matches the window to the launcher entry", w["app"] == f"{APP_ID}.desktop",
          f"app id «{w['wmclass']}» → «{w['app']}» named «{w['appName']}», icon «{w['icon']}»")
    # Minimised, then started again from the shell's launcher, which hands the new process
    # an activation token (the installed program, as the dash or the app grid starts it, at
    # the time of the click): the window must come forward.
    gnome_eval(stack, f"(() => {{ global.get_window_actors().map(a => a.meta_window)"
                      f".filter(w => w.get_pid() === {app.pid}).forEach(w => w.minimize()); return '1'; }})()")
    until(lambda: all(w["minimized"] for w in mine()), 3)
    gnome_eval(stack, "(() => { const Shell = imports.gi.Shell; Shell.AppSystem.get_default()"
                      f".lookup_app('{APP_ID}.desktop').launch(global.get_current_time(), -1, Shell.AppLaunchGpu.DEFAULT); return '1'; }})()")
    shown = until(lambda: [w for w in mine() if not w["minimized"]], 8)
    check(name, "a second start from the launcher brings the status window back from minimised", bool(shown),
          "shown" if shown else "still minimised")
    # The keyboard as well: not yet (GNOME's focus-stealing prevention does not take the
    # handed-over token from Qt 6.4), so it is reported without failing the run.
    focused = until(lambda: [w for w in mine() if not w["minimized"] and w["focused"]], 3)
    say("PASS" if focused else "KNOWN", name, "the status window brought back also has the keyboard",
        "focused" if focused else "shown without focus")
    stack.stop(app, 30)
    stack.stop(shell, 10)


# --- the accessibility steps, each in a process of its own -------------------------------

def atspi_main(action, pid, arg=None):
    import pyatspi

    def app_of():
        for a in pyatspi.Registry.getDesktop(0):
            if a is not None and a.get_process_id() == pid:
                return a
        return None

    def walk(node, depth=0):
        if node is None or depth > 30:
            return
        yield node
        for i in range(node.childCount):
            yield from walk(node.getChildAtIndex(i), depth + 1)

    def windows():
        app = app_of()
        return [w for w in (app or []) if w is not None and w.getState().contains(pyatspi.STATE_SHOWING)]

    def labels(window):
        return [n.name for n in walk(window) if n.getRole() == pyatspi.ROLE_LABEL and n.name]

    if action == "press":
        def button():
            for w in windows():
                for n in walk(w):
                    if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == arg:
                        return n
        b = until(button, 10)
        if not b:
            print(f"no button «{arg}» in the app's windows")
            return 1
        b.queryAction().doAction(0)
        return 0

    if action == "waiting":
        def window():
            for w in windows():
                texts = labels(w)
                if arg in texts or arg in (w.name or ""):
                    return w
        w = until(window, 10)
        if not w:
            print(f"no window with «{arg}» in the accessibility tree")
            return 1
        role = w.getRoleName()
        named = bool(w.name) and w.name != "Korvela Server" and (arg in w.name or arg in (w.description or ""))
        print(f"role «{role}», name «{w.name}», description «{w.description}»")
        return 0 if named and w.getRole() != pyatspi.ROLE_FILLER else 1

    if action == "alert":
        def alert():
            for w in windows():
                roles = {w.getRole()} | {n.getRole() for n in walk(w) if n.getRole() == pyatspi.ROLE_ALERT}
                if pyatspi.ROLE_ALERT in roles or (w.getRole() == pyatspi.ROLE_DIALOG and labels(w)):
                    return w
        w = until(alert, 40)
        if not w:
            print("no alert in the accessibility tree within 40 s")
            return 1
        texts = labels(w)
        title = texts[0] if texts else ""
        print(f"role «{w.getRoleName()}», name «{w.name}», its first text «{title}»")
        return 0 if title and w.name == title else 1
    return 2


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "atspi":
        sys.exit(atspi_main(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None))
    build, work, prefix = (os.path.abspath(a) for a in sys.argv[1:4])
    import gi
    gi.require_version("Gio", "2.0")
    wanted = os.environ.get("KORVELA_DESKTOPS", "sway x11 gnome").split()
    for stack_name, run in (("sway", sway_stack), ("x11", x_stack), ("gnome", gnome_stack)):
        if stack_name not in wanted:
            continue
        stack = Stack(stack_name, work, build, prefix)
        started = time.monotonic()
        try:
            run(stack)
        except Exception as error:  # a stack that breaks down fails its own checks only
            say("FAIL", stack_name, "the checks ran to their end", f"{type(error).__name__}: {error}")
        finally:
            stack.end()
        print(f"        ({stack_name}: {time.monotonic() - started:.0f} s; logs in {stack.dir})", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
