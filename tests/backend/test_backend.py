"""The development backend against what the desktop app relies on."""

import http.client
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BACKEND = os.environ.get("KORVELA_BACKEND_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "resources", "backend")
# The desktop app's list of model settings, read from its source.
APP_MODELS = os.path.join(BACKEND, "..", "..", "src", "models", "Models.cpp")


def app_model_keys():
    with open(APP_MODELS, encoding="utf-8") as handle:
        return set(re.findall(r'"(ollama\.[a-z_]+)"', handle.read()))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Backend:
    def __init__(self, home, port):
        env = dict(os.environ, HOME=home, TAVRINE_PORT=str(port), PYTHONPATH=BACKEND,
                   PYTHONUNBUFFERED="1")
        env.pop("XDG_DATA_HOME", None)
        self.port = port
        self.process = subprocess.Popen([sys.executable, "-m", "app.native.boot"], cwd=BACKEND, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.folder = os.path.join(home, ".local", "share", "Korvela")

    def wait_ready(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                if self.request("GET", "/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("backend did not start")

    def request(self, method, path, token=None, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        headers = {}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def password(self):
        with open(os.path.join(self.folder, "secrets.env"), encoding="utf-8") as handle:
            for line in handle:
                if line.startswith("APP_AUTH_TOKEN="):
                    return line.strip()[len("APP_AUTH_TOKEN="):]
        return None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(10)
        finally:
            self.process.stdout.close()


class BackendTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.backend = Backend(self.home.name, free_port())
        self.backend.wait_ready()
        self.token = self.backend.password()

    def tearDown(self):
        if self.backend.process.poll() is None:
            self.backend.stop()
        self.home.cleanup()

    def test_secrets_private_and_stable(self):
        path = os.path.join(self.backend.folder, "secrets.env")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertTrue(self.token)
        self.assertEqual(self.backend.stop(), 0)
        again = Backend(self.home.name, free_port())
        again.wait_ready()
        self.assertEqual(again.password(), self.token)
        again.stop()

    def test_public_pages(self):
        status, body = self.backend.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("Пароль", body.decode("utf-8"))
        self.assertEqual(self.backend.request("GET", "/health")[0], 200)

    def test_protected_endpoints_need_the_token(self):
        for method, path in (("GET", "/api/settings"), ("GET", "/api/devices"), ("DELETE", "/api/devices")):
            for token in (None, "wrong"):
                status, body = self.backend.request(method, path, token)
                self.assertEqual(status, 401, (method, path, token))
                self.assertIn("error", json.loads(body))

    def test_settings_defaults_and_file(self):
        status, body = self.backend.request("GET", "/api/settings", self.token)
        self.assertEqual(status, 200)
        settings = json.loads(body)["settings"]
        wanted = app_model_keys()
        self.assertEqual(len(wanted), 6)
        self.assertEqual(set(settings), wanted)
        with open(os.path.join(self.backend.folder, "settings.json"), "w", encoding="utf-8") as handle:
            json.dump({"ollama.chat_model": "mistral:7b"}, handle)
        settings = json.loads(self.backend.request("GET", "/api/settings", self.token)[1])["settings"]
        self.assertEqual(settings["ollama.chat_model"], "mistral:7b")

    def test_devices(self):
        status, body = self.backend.request("POST", "/api/devices", self.token, json.dumps({"name": "iPhone"}))
        self.assertEqual(status, 201)
        device = json.loads(body)
        self.assertEqual(set(device), {"id", "name", "token"})
        listed = json.loads(self.backend.request("GET", "/api/devices", self.token)[1])
        self.assertEqual(listed, [{"id": device["id"], "name": "iPhone", "last_seen_at": None}])

        # The device's own token is accepted and marks it as seen.
        before = int(time.time())
        self.assertEqual(self.backend.request("GET", "/api/settings", device["token"])[0], 200)
        seen = json.loads(self.backend.request("GET", "/api/devices", self.token)[1])[0]["last_seen_at"]
        self.assertGreaterEqual(seen, before)

        for bad in ("{", json.dumps({"name": ""}), json.dumps([1])):
            self.assertEqual(self.backend.request("POST", "/api/devices", self.token, bad)[0], 400)
        # A body announced larger than any name is refused before it is sent.
        with socket.create_connection(("127.0.0.1", self.backend.port), timeout=5) as raw:
            raw.sendall(("POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                         "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n" % self.token).encode())
            answer = raw.makefile("rb").readline()
        self.assertEqual(answer.split()[1], b"413")

        self.backend.request("POST", "/api/devices", self.token, json.dumps({"name": "iPad"}))
        self.assertEqual(self.backend.request("DELETE", "/api/devices/" + device["id"], self.token)[0], 204)
        self.assertEqual(self.backend.request("DELETE", "/api/devices/" + device["id"], self.token)[0], 404)
        # A revoked device's token no longer works.
        self.assertEqual(self.backend.request("GET", "/api/devices", device["token"])[0], 401)
        status, body = self.backend.request("DELETE", "/api/devices", self.token)
        self.assertEqual((status, json.loads(body)), (200, {"devices": 1}))

    def test_devices_survive_a_crash(self):
        self.backend.request("POST", "/api/devices", self.token, json.dumps({"name": "Mac"}))
        self.backend.process.kill()
        self.backend.process.wait()
        self.backend.process.stdout.close()
        again = Backend(self.home.name, free_port())
        again.wait_ready()
        listed = json.loads(again.request("GET", "/api/devices", self.token)[1])
        self.assertEqual([d["name"] for d in listed], ["Mac"])
        again.stop()

    def test_port_taken(self):
        second = Backend(self.home.name, self.backend.port)
        code = second.process.wait(10)
        output = second.process.stdout.read().decode("utf-8")
        second.process.stdout.close()
        self.assertNotEqual(code, 0)
        self.assertIn("Address already in use", output)

    def test_files_stay_private(self):
        database = os.path.join(self.backend.folder, "devices.sqlite3")
        files = [database + suffix for suffix in ("", "-wal", "-shm")]
        self.backend.request("POST", "/api/devices", self.token, json.dumps({"name": "Mac"}))
        for path in files:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        self.backend.stop()
        # A database and its journals left readable by others are made private again.
        for path in files:
            with open(path, "ab"):
                pass
            os.chmod(path, 0o644)
        again = Backend(self.home.name, free_port())
        again.wait_ready()
        for path in files:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        self.assertEqual(len(json.loads(again.request("GET", "/api/devices", self.token)[1])), 1)
        again.stop()

    def test_secrets_never_through_a_link(self):
        self.backend.stop()
        secrets_file = os.path.join(self.backend.folder, "secrets.env")
        for existing in (True, False):
            target = os.path.join(self.home.name, "elsewhere")
            if existing:
                with open(target, "w", encoding="utf-8") as handle:
                    handle.write("APP_AUTH_TOKEN=planted\n")
            elif os.path.exists(target):
                os.remove(target)
            os.remove(secrets_file)
            os.symlink(target, secrets_file)
            linked = Backend(self.home.name, free_port())
            code = linked.process.wait(10)
            linked.process.stdout.close()
            self.assertNotEqual(code, 0, existing)
            self.assertEqual(os.path.exists(target), existing)
            if existing:
                with open(target, encoding="utf-8") as handle:
                    self.assertEqual(handle.read(), "APP_AUTH_TOKEN=planted\n")

    def test_restart_at_once_on_the_same_port(self):
        # The server closes first here, so its side of the connection lingers in TIME-WAIT.
        with socket.create_connection(("127.0.0.1", self.backend.port), timeout=5) as connection:
            connection.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while connection.recv(4096):
                pass
        self.assertEqual(self.backend.stop(), 0)
        again = Backend(self.home.name, self.backend.port)
        again.wait_ready()
        self.assertEqual(again.stop(), 0)

    def test_termination_signal_ends_cleanly(self):
        self.assertEqual(self.backend.stop(), 0)


if __name__ == "__main__":
    unittest.main()
