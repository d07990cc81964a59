# Sourced by scripts that need a desktop without a screen: virtual X displays with a
# window manager (and a tray, unless asked otherwise), in a throwaway HOME with a private
# session bus. Everything started through `track` is ended (by process id) when the
# script exits.

work=$(mktemp -d)
pids=()
track() { pids+=("$1"); }
# Last started, first ended, each one gone before the next: the app must still have its
# display while it shuts down.
end_all() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null || continue
    for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap end_all EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for_health() { # PORT
  for _ in $(seq 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$1/health', timeout=1)" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# A private session bus with no services to start on demand: a tray or a desktop service
# of the caller's own session must not show up under the virtual display.
start_session_bus() {
  cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=1 >"$work/bus.address" 2>/dev/null &
  track $!
  for _ in $(seq 50); do [ -s "$work/bus.address" ] && break; sleep 0.1; done
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

# Starts a virtual display with fluxbox and makes it DISPLAY. TOOLS are the toolbar's tools;
# without "systemtray" the desktop has no tray. SIZE is the screen's WIDTHxHEIGHT.
# The first call also sets up the throwaway HOME and the session bus.
start_virtual_desktop() { # [TOOLS] [SIZE]
  local tools=${1:-workspacename, iconbar, systemtray, clock} size=${2:-800x520}
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  track $!
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

  if [ "$HOME" != "$work/home" ]; then
    export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
    unset XDG_DATA_HOME XDG_CONFIG_HOME WAYLAND_DISPLAY QT_QPA_PLATFORM
    mkdir -p "$HOME/.fluxbox" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    start_session_bus
  fi
  # A plain desktop: no wallpaper (fluxbox would open a message window about it).
  printf 'background: none\n' > "$HOME/.fluxbox/overlay"
  cat > "$HOME/.fluxbox/init-$n" <<INIT
session.styleOverlay: $HOME/.fluxbox/overlay
session.screen0.toolbar.visible: true
session.screen0.toolbar.placement: TopCenter
session.screen0.toolbar.widthPercent: 100
session.screen0.toolbar.tools: $tools
INIT
  fluxbox -rc "$HOME/.fluxbox/init-$n" >/dev/null 2>&1 &
  track $!
  sleep 1.5
}

# The tray icon window of process PID (a small viewable window it owns).
tray_icon_of() {
  local w geometry
  for _ in $(seq 30); do
    for w in $(xdotool search --pid "$1" 2>/dev/null); do
      geometry=$(xdotool getwindowgeometry "$w" 2>/dev/null | awk '/Geometry/ {print $2}')
      if [ -n "$geometry" ] && [ "${geometry%x*}" -le 64 ] && [ "${geometry#*x}" -le 64 ] \
         && xwininfo -id "$w" | grep -q IsViewable; then
        echo "$w"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}
