"""Development backend: the small stand-in for the mail assistant's server.

It honours what the desktop app relies on and nothing more: loopback only, port from
TAVRINE_PORT, a login password in secrets.env, /health, /api/settings and the device
register under /api/devices. Standard library only.
"""

import hmac
import http.server
import json
import os
import secrets
import signal
import socketserver
import sqlite3
import sys
import threading
import time

# A request body here is a device name in JSON: anything far larger is refused unread.
BODY_LIMIT = 64 * 1024
TOO_LARGE = object()

# Exactly the model keys the desktop app reads.
MODEL_KEYS = {
    "ollama.chat_model": "qwen2.5:7b",
    "ollama.draft_model": "qwen2.5:7b",
    "ollama.categorize_model": "qwen2.5:3b",
    "ollama.embed_model": "nomic-embed-text",
    "ollama.rerank_model": "qwen2.5:3b",
    "ollama.summary_model": "qwen2.5:3b",
}

PAGE = """<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Korvela</title></head>
<body><h1>Korvela</h1><p>Сервер работает.</p>
<form><label>Пароль для входа <input type="password" name="password"></label>
<button type="submit">Войти</button></form></body></html>
"""


def data_folder():
    """The same rule as the desktop app's Linux profile (macOS: Application Support)."""
    home = os.path.expanduser("~")
    if sys.platform == "darwin":
        return os.path.join(home, "Library", "Application Support", "Korvela")
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(home, ".local", "share")
    return os.path.join(base, "Korvela")


def ensure_password(folder):
    """Returns the login password, creating secrets.env (mode 600 from the start) once.

    The file is never reached through a symbolic link: a link planted there would make
    the password land wherever it points (OSError, the caller ends the start)."""
    path = os.path.join(folder, "secrets.env")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd, encoding="utf-8") as handle:
            for line in handle.read().split("\n"):
                if line.startswith("APP_AUTH_TOKEN="):
                    return line[len("APP_AUTH_TOKEN="):].strip(" \t")
    except FileNotFoundError:
        pass
    token = secrets.token_urlsafe(18)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "a", encoding="utf-8") as handle:
        handle.write("APP_AUTH_TOKEN=%s\n" % token)
    return token


def keep_private(path, create):
    """Makes the file the owner's alone (created so when `create`), never through a link."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | (os.O_CREAT if create else 0), 0o600)
    except FileNotFoundError:
        return
    try:
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)


class Store:
    """The device register in SQLite; each change is one transaction."""

    def __init__(self, path):
        self.lock = threading.Lock()
        # Device tokens are secrets: the database is the owner's alone, also when an
        # earlier version left it readable by others. So are its write-ahead log and
        # shared-memory index, which SQLite reuses as it finds them and which hold the
        # latest changes.
        keep_private(path, True)
        for companion in ("-wal", "-shm", "-journal"):
            keep_private(path + companion, False)
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute(
            "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
            " token TEXT NOT NULL UNIQUE, created_at REAL NOT NULL, last_seen_at REAL)")

    def _write(self, sql, args=()):
        with self.lock:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                cursor = self.db.execute(sql, args)
                self.db.execute("COMMIT")
                return cursor.rowcount
            except BaseException:
                self.db.execute("ROLLBACK")
                raise

    def add(self, name):
        device = {"id": secrets.token_hex(8), "name": name, "token": secrets.token_urlsafe(24)}
        self._write("INSERT INTO devices (id, name, token, created_at) VALUES (?, ?, ?, ?)",
                    (device["id"], name, device["token"], time.time()))
        return device

    def list(self):
        with self.lock:
            rows = self.db.execute(
                "SELECT id, name, last_seen_at FROM devices ORDER BY created_at").fetchall()
        return [{"id": r[0], "name": r[1], "last_seen_at": r[2]} for r in rows]

    def remove(self, device_id):
        return self._write("DELETE FROM devices WHERE id = ?", (device_id,))

    def clear(self):
        return self._write("DELETE FROM devices")

    def seen(self, token):
        """True when `token` belongs to a device; notes the moment it was used."""
        return self._write("UPDATE devices SET last_seen_at = ? WHERE token = ?",
                           (int(time.time()), token)) > 0


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "KorvelaDev/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stdout.write("%s %s\n" % (self.address_string(), fmt % args))

    def _send(self, status, body=b"", content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if body or status != 204:
            self.send_header("Content-Type", content_type + "; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _authorised(self):
        header = self.headers.get("Authorization", "")
        if header.startswith("Bearer "):
            token = header[len("Bearer "):]
            if hmac.compare_digest(token.encode(), self.server.password.encode()):
                return True
            if token and self.server.store.seen(token):
                return True
        self._send(401, {"error": "unauthorized"})
        return False

    def _body(self):
        """The request's JSON, None when it is none, TOO_LARGE (nothing read) when the body
        is announced larger than any request here needs or its length is no number."""
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return TOO_LARGE
        if not 0 <= length <= BODY_LIMIT:
            return TOO_LARGE
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            value = json.loads(raw.decode("utf-8")) if raw else None
        except (UnicodeDecodeError, ValueError):
            return None
        return value

    def _settings(self):
        settings = dict(MODEL_KEYS)
        try:
            with open(os.path.join(self.server.folder, "settings.json"), encoding="utf-8") as handle:
                stored = json.load(handle)
            if isinstance(stored, dict):
                settings.update({k: v for k, v in stored.items() if isinstance(v, str)})
        except (OSError, ValueError):
            pass
        return {"settings": settings}

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/":
            self._send(200, PAGE, "text/html")
        elif path == "/health":
            self._send(200, {"status": "ok"})
        elif path == "/api/settings":
            if self._authorised():
                self._send(200, self._settings())
        elif path == "/api/devices":
            if self._authorised():
                self._send(200, self.server.store.list())
        else:
            self._send(404, {"error": "not found"})

    def do_POST(self):
        if self.path.split("?", 1)[0] != "/api/devices":
            self._send(404, {"error": "not found"})
            return
        if not self._authorised():
            return
        body = self._body()
        if body is TOO_LARGE:
            # The rest of it is never read: the connection ends with the answer.
            self.close_connection = True
            self._send(413, {"error": "too large"})
            return
        name = body.get("name") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name.strip():
            self._send(400, {"error": "name required"})
            return
        self._send(201, self.server.store.add(name.strip()))

    def do_DELETE(self):
        path = self.path.split("?", 1)[0]
        if not self._authorised():
            return
        if path == "/api/devices":
            self._send(200, {"devices": self.server.store.clear()})
        elif path.startswith("/api/devices/"):
            from urllib.parse import unquote
            device_id = unquote(path[len("/api/devices/"):])
            if "/" in device_id or not device_id:
                self._send(404, {"error": "not found"})
            elif self.server.store.remove(device_id):
                self._send(204)
            else:
                self._send(404, {"error": "not found"})
        else:
            self._send(404, {"error": "not found"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # A restart right after a stop must not wait for the old connections' TIME-WAIT.
    # On Linux this never lets two servers listen on the same port.
    allow_reuse_address = True


def main():
    port = int(os.environ.get("TAVRINE_PORT", "8000"))
    folder = data_folder()
    # Everything the backend creates (database journals included) is the owner's alone.
    os.umask(0o077)
    os.makedirs(folder, exist_ok=True)
    try:
        server = Server(("127.0.0.1", port), Handler)
    except OSError as error:
        print("Cannot listen on 127.0.0.1:%d: %s" % (port, error.strerror), flush=True)
        return 1
    server.folder = folder
    try:
        server.password = ensure_password(folder)
    except OSError as error:
        print("Cannot use %s: %s" % (os.path.join(folder, "secrets.env"), error.strerror), flush=True)
        server.server_close()
        return 1
    server.store = Store(os.path.join(folder, "devices.sqlite3"))

    def finish(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    print("Korvela development backend on http://127.0.0.1:%d" % port, flush=True)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
