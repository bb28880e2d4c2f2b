"""Start, drive and stop tools/fake-agent/fake-agent from Python tests.

    with FakeAgent(["127.0.1.1:8000"], plain=True) as fake:
        fake.put("127.0.1.1:8000", "health", {"status": 500, "delayMs": 100})
        ...
        records = fake.requests("127.0.1.1:8000")

Every method maps onto one call of the control API that `fake-agent --help` documents.
"""

import http.client
import json
import os
import selectors
import signal
import subprocess
import tempfile
import time

EXECUTABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake-agent")


class ControlError(Exception):
    def __init__(self, status, answer):
        super().__init__(f"control API answered {status}: {answer}")
        self.status = status
        self.answer = answer


class FakeAgent:
    """One fake-agent process. Arguments: the agents' addresses, then the command line's
    options by name (plain=True, cert=..., key=..., client_ca=..., tls_max="1.2", ...)."""

    def __init__(self, addresses, start_timeout=20, **options):
        self.argv = [EXECUTABLE]
        for name, value in options.items():
            flag = "--" + name.replace("_", "-")
            if value is True:
                self.argv.append(flag)
            elif isinstance(value, (list, tuple)):
                for v in value:
                    self.argv += [flag, str(v)]
            elif value is not None and value is not False:
                self.argv += [flag, str(value)]
        self.argv += list(addresses)
        self.start_timeout = start_timeout
        self.proc = None
        self.control_address = None

    def start(self):
        # A file, not a pipe: nobody drains stderr while the agents run.
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=self.stderr)
        line = self._first_line()
        if not line.startswith("control "):
            self.stop()
            raise RuntimeError(f"fake-agent did not start ({line!r}): {self.stderr_text()}")
        self.control_address = line.split()[1]
        return self

    def _first_line(self):
        # The control line comes once every address listens; a failed start ends the process.
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if not sel.select(self.start_timeout):
                return ""
        return self.proc.stdout.readline().decode().strip()

    def stop(self, timeout=10):
        """SIGTERM; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.stderr_text()
        self.stderr.close()
        return self.proc.returncode

    def stderr_text(self):
        """What the process wrote on stderr so far (all of it once stopped)."""
        if not self.stderr.closed:
            self.stderr.seek(0)
            self._stderr_text = self.stderr.read().decode(errors="replace")
        return self._stderr_text

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def call(self, method, path, body=None):
        """One control call; returns (status, decoded JSON answer)."""
        host, port = self.control_address.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        try:
            data = None if body is None else json.dumps(body).encode()
            conn.request(method, path, body=data)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"null")
        finally:
            conn.close()

    def _ok(self, method, path, body=None):
        status, answer = self.call(method, path, body)
        if status != 200:
            raise ControlError(status, answer)
        return answer

    def agents(self):
        return self._ok("GET", "/agents")

    def agent(self, address):
        return self._ok("GET", f"/agents/{address}")

    def put(self, address, kind, fields):
        """kind: "health" or "config"; address None sets every agent."""
        path = f"/default/{kind}" if address is None else f"/agents/{address}/{kind}"
        return self._ok("PUT", path, fields)

    def requests(self, address=None):
        return self._ok("GET", "/requests" if address is None else f"/agents/{address}/requests")

    def clear_requests(self, address=None):
        path = "/requests" if address is None else f"/agents/{address}/requests"
        return self._ok("DELETE", path)

    def reset(self):
        return self._ok("POST", "/reset")

    def close_connections(self):
        """Drops every open agent connection; returns how many there were."""
        return self._ok("POST", "/connections/close")["closed"]

    def wait_for(self, predicate, address=None, timeout=10):
        """Polls the records until predicate(records) holds; returns the records."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.requests(address)
            if predicate(records):
                return records
            if time.monotonic() > deadline:
                raise AssertionError(f"records never matched: {records}")
            time.sleep(0.02)
