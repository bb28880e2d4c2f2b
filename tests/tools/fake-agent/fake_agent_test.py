#!/usr/bin/python3
"""tools/fake-agent over real sockets: mutual TLS with the stack's certificates, plain HTTP,
the answer settings, the failure modes, the request records and the command line."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(REPO, "tools", "fake-agent"))
from fakeagent_client import EXECUTABLE, FakeAgent  # noqa: E402

HEALTH = "/api/v1/coreagent/gethealth"
CONFIG = "/api/v1/updateagentconfig"
CLIENT_SUBJECT = "CN=vyr-client"  # dev/stack/certs' client certificate


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def make_certs(directory):
    subprocess.run([os.path.join(REPO, "dev", "stack", "certs"), directory], check=True,
                   stdout=subprocess.DEVNULL)
    return directory


class FakeAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.own = make_certs(os.path.join(cls.tmp.name, "own"))
        cls.foreign = make_certs(os.path.join(cls.tmp.name, "foreign"))
        port = free_port("127.0.1.1")
        cls.tls_agent = f"127.0.1.1:{port}"
        cls.other_tls_agent = f"127.0.1.2:{port}"
        cls.plain_agent = f"127.0.1.3:{port}"
        cls.tls = FakeAgent(["127.0.1.1-127.0.1.2:%d" % port],
                            cert=f"{cls.own}/agent-cert.pem", key=f"{cls.own}/agent-key.pem",
                            client_ca=f"{cls.own}/ca.pem").start()
        cls.addClassCleanup(cls.tls.stop)
        cls.plain = FakeAgent([cls.plain_agent], plain=True).start()
        cls.addClassCleanup(cls.plain.stop)

    @classmethod
    def tearDownClass(cls):
        problems = []
        for fake in (cls.tls, cls.plain):
            rc = fake.stop()
            if rc != 0:
                problems.append(f"exit status {rc}")
            # Only its own lines: no traceback or asyncio error from any case above.
            problems += [line for line in fake.stderr_text().splitlines()
                         if not line.startswith("fake-agent: ")]
        if problems:
            raise AssertionError("fake-agent:\n" + "\n".join(problems))

    def setUp(self):
        self.tls.reset()
        self.plain.reset()

    def client_context(self, cert_dir=None, max_version=None):
        ctx = ssl.create_default_context(cafile=f"{self.own}/ca.pem")
        if cert_dir:
            ctx.load_cert_chain(f"{cert_dir}/client-cert.pem", f"{cert_dir}/client-key.pem")
        if max_version:
            ctx.maximum_version = max_version
        return ctx

    def call(self, address, path, body=b"{}", method="POST", ctx=None, headers=None,
             timeout=10):
        """(status, body, seconds); ctx None means the own client certificate over TLS,
        except for the plain agent."""
        host, port = address.rsplit(":", 1)
        if address == self.plain_agent:
            conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
        else:
            conn = http.client.HTTPSConnection(host, int(port), timeout=timeout,
                                               context=ctx or self.client_context(self.own))
        start = time.monotonic()
        try:
            conn.request(method, path, body=body,
                         headers={"Content-Type": "application/json", **(headers or {})})
            resp = conn.getresponse()
            return resp.status, resp.read(), time.monotonic() - start
        finally:
            conn.close()

    def test_mutual_tls_accepts_only_client_certificates_of_the_ca(self):
        cases = [("own CA", self.own, True), ("no certificate", None, False),
                 ("foreign CA", self.foreign, False)]
        for name, cert_dir, accepted in cases:
            with self.subTest(name):
                ctx = self.client_context(cert_dir)
                if accepted:
                    status, body, _ = self.call(self.tls_agent, HEALTH, b'{"runId":3}', ctx=ctx)
                    self.assertEqual(status, 200)
                    self.assertEqual(json.loads(body)["health"], "healthy")
                else:
                    with self.assertRaises((ssl.SSLError, ConnectionError)):
                        self.call(self.tls_agent, HEALTH, ctx=ctx)
        self.assertEqual(len(self.tls.requests(self.tls_agent)), 1)
        self.assertIn("TLS handshake with", self.tls.stderr_text())

    def test_cert_dir_serves_each_address_its_own_certificate(self):
        # 127.0.1.1 has a certificate of its own in the directory (the foreign CA's server
        # certificate, as a stand-in); 127.0.1.2 has none and serves --cert.
        cert_dir = os.path.join(self.tmp.name, "per-agent")
        os.makedirs(cert_dir, exist_ok=True)
        for kind in ("cert", "key"):
            with open(f"{self.foreign}/server-{kind}.pem", "rb") as src, \
                    open(f"{cert_dir}/127.0.1.1-{kind}.pem", "wb") as dst:
                dst.write(src.read())
        port = free_port("127.0.1.1")
        fake = FakeAgent([f"127.0.1.1-127.0.1.2:{port}"], cert=f"{self.own}/agent-cert.pem",
                         key=f"{self.own}/agent-key.pem", cert_dir=cert_dir).start()
        self.addCleanup(fake.stop)
        cases = [("127.0.1.1", self.foreign, "localhost"), ("127.0.1.2", self.own, "vyr-fake-agent")]
        for host, ca, common_name in cases:
            with self.subTest(host):
                ctx = ssl.create_default_context(cafile=f"{ca}/ca.pem")
                ctx.check_hostname = False  # the stand-in names localhost, not the address
                with socket.create_connection((host, port), timeout=10) as raw, \
                        ctx.wrap_socket(raw) as tls:
                    subject = dict(x[0] for x in tls.getpeercert()["subject"])
                    self.assertEqual(subject["commonName"], common_name)

    def test_record_holds_path_headers_body_tls_version_and_client_subject(self):
        cases = [("TLS 1.3", None, "TLSv1.3", CLIENT_SUBJECT),
                 ("TLS 1.2", ssl.TLSVersion.TLSv1_2, "TLSv1.2", CLIENT_SUBJECT),
                 ("plain", None, None, None)]
        for name, max_version, tls_version, subject in cases:
            with self.subTest(name):
                address = self.plain_agent if tls_version is None else self.tls_agent
                fake = self.plain if tls_version is None else self.tls
                fake.clear_requests()
                body = '{"Agi":{},"Asi":{"name":"é"}}'.encode()
                status, _, _ = self.call(address, CONFIG + "?x=1", body, headers={"X-Probe": "7"},
                                         ctx=self.client_context(self.own, max_version))
                self.assertEqual(status, 200)
                [record] = fake.requests()
                self.assertEqual(record["agent"], address)
                self.assertEqual(record["method"], "POST")
                self.assertEqual(record["path"], CONFIG + "?x=1")
                self.assertEqual(record["headers"]["x-probe"], "7")
                self.assertEqual(record["headers"]["content-type"], "application/json")
                self.assertEqual(record["body"].encode(), body)
                self.assertEqual(record["tls"], tls_version)
                self.assertEqual(record["clientSubject"], subject)
                self.assertEqual(record["status"], 200)

    def test_routes(self):
        cases = [("POST", HEALTH, 200), ("POST", CONFIG, 200), ("GET", HEALTH, 404),
                 ("PUT", CONFIG, 404), ("POST", "/api/v1/coreagent", 404), ("POST", "/", 404)]
        for method, path, want in cases:
            with self.subTest(f"{method} {path}"):
                status, body, _ = self.call(self.plain_agent, path, method=method)
                self.assertEqual(status, want)
                if path == HEALTH and want == 200:
                    answer = json.loads(body)
                    self.assertEqual(answer["health"], "healthy")
                    self.assertEqual(answer["serviceHealth"][0]["AdditionalInfo"],
                                     [self.plain_agent])
        self.assertEqual([r["status"] for r in self.plain.requests()], [c[2] for c in cases])

    def test_answer_settings(self):
        # (kind, fields, status, body); a JSON body other than text goes out as its JSON text.
        cases = [("health", {"status": 500, "body": "boom"}, 500, b"boom"),
                 ("health", {"body": {"serviceHealth": [], "health": "degraded"}}, 200,
                  b'{"serviceHealth":[],"health":"degraded"}'),
                 ("config", {"status": 204, "body": "ignored"}, 204, b""),
                 ("config", {"status": 600, "body": "odd"}, 600, b"odd"),
                 ("config", {"status": 404, "body": "no such agent"}, 404, b"no such agent")]
        for kind, fields, want_status, want_body in cases:
            with self.subTest(f"{kind} {fields}"):
                self.plain.put(self.plain_agent, kind, fields)
                status, body, _ = self.call(self.plain_agent, HEALTH if kind == "health" else CONFIG)
                self.assertEqual((status, body), (want_status, want_body))

    def test_delay(self):
        self.plain.put(self.plain_agent, "config", {"delayMs": 300, "status": 202})
        status, _, seconds = self.call(self.plain_agent, CONFIG)
        self.assertEqual(status, 202)
        self.assertGreaterEqual(seconds, 0.3)

    def test_put_replaces_default_sets_all_and_reset_restores(self):
        start = self.tls.agent(self.tls_agent)["health"]
        self.tls.put(None, "health", {"status": 503})
        self.tls.put(self.tls_agent, "health", {"body": "x"})
        # The agent's PUT drops the 503 of the earlier one: each PUT starts from the start setting.
        self.assertEqual(self.call(self.tls_agent, HEALTH)[:2], (200, b"x"))
        self.assertEqual(self.call(self.other_tls_agent, HEALTH)[0], 503)
        self.tls.reset()
        self.assertEqual(self.tls.agent(self.tls_agent)["health"], start)
        self.assertEqual(self.tls.requests(), [])
        self.assertEqual([a["connections"] for a in self.tls.agents()], [0, 0])

    def test_start_settings_from_the_command_line(self):
        port = free_port("127.0.1.4")
        first, second = f"127.0.1.4:{port}", f"127.0.1.5:{port}"
        with FakeAgent([f"127.0.1.4-127.0.1.5:{port}"], plain=True,
                       health=[f'{second}={{"status":502}}', '{"status":500,"delayMs":5}'],
                       config='{"body":"cfg"}') as fake:
            self.assertEqual(fake.agent(first)["health"]["status"], 500)
            self.assertEqual(fake.agent(second)["health"]["status"], 502)
            self.assertEqual(fake.agent(second)["health"]["delayMs"], 5)
            self.assertEqual(fake.agent(first)["config"]["body"], "cfg")
            fake.put(second, "health", {})
            self.assertEqual(fake.agent(second)["health"]["status"], 502)

    def test_control_errors(self):
        agent = self.plain_agent
        cases = [("PUT", "/agents/10.9.9.9:1/health", {}, 404),
                 ("PUT", f"/agents/{agent}/config", {"mode": "no-answer"}, 400),
                 ("PUT", f"/agents/{agent}/health", {"mode": "sleepy"}, 400),
                 ("PUT", f"/agents/{agent}/health", {"status": "500"}, 400),
                 ("PUT", f"/agents/{agent}/health", {"status": 99}, 400),
                 ("PUT", f"/agents/{agent}/health", {"delayMs": -1}, 400),
                 ("PUT", f"/agents/{agent}/config", {"jitterMs": "5"}, 400),
                 ("PUT", f"/agents/{agent}/health", {"colour": 1}, 400),
                 ("PUT", f"/agents/{agent}/health", [1], 400),
                 ("GET", f"/agents/{agent}/health", None, 405),
                 ("POST", "/agents", None, 405),
                 ("GET", "/nothing", None, 404)]
        for method, path, body, want in cases:
            with self.subTest(f"{method} {path} {body}"):
                status, answer = self.plain.call(method, path, body)
                self.assertEqual(status, want)
                self.assertTrue(answer["error"])

    def raw_request(self, address, path=HEALTH, tls=False):
        host, port = address.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=10)
        if tls:
            sock = self.client_context(self.own).wrap_socket(sock, server_hostname=host)
        sock.sendall(f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\n{{}}"
                     .encode())
        return sock

    def test_hang_until_the_client_leaves(self):
        for fake, address, tls in ((self.plain, self.plain_agent, False),
                                   (self.tls, self.tls_agent, True)):
            with self.subTest(address):
                fake.put(address, "health", {"mode": "hang"})
                with self.raw_request(address, tls=tls) as sock:
                    fake.wait_for(lambda r: len(r) == 1, address)
                    sock.settimeout(0.3)
                    with self.assertRaises(TimeoutError):
                        sock.recv(1)
                    self.assertFalse(fake.requests(address)[0]["clientLeft"])
                [record] = fake.wait_for(lambda r: r[0]["clientLeft"], address)
                self.assertIsNone(record["status"])

    def test_failure_modes(self):
        for mode in ("close-mid-body", "huge-body", "no-answer", "reset-in-handshake"):
            with self.subTest(mode):
                self.tls.clear_requests()
                self.tls.put(self.tls_agent, "health", {"mode": mode, "size": 3_000_000})
                if mode == "huge-body":
                    status, body, _ = self.call(self.tls_agent, HEALTH)
                    self.assertEqual((status, len(body)), (200, 3_000_000))
                    self.assertEqual(len(json.loads(body)["health"]), 3_000_000 - 32)
                elif mode == "close-mid-body":
                    with self.assertRaises(http.client.IncompleteRead):
                        self.call(self.tls_agent, HEALTH)
                elif mode == "no-answer":
                    # Not even the TLS handshake is answered.
                    with self.assertRaises(TimeoutError):
                        self.call(self.tls_agent, HEALTH, timeout=0.5)
                    self.assertEqual(self.tls.requests(self.tls_agent), [])
                else:
                    with self.assertRaises(ConnectionResetError):
                        self.call(self.tls_agent, HEALTH)
                # The other agent of the process is not affected.
                self.assertEqual(self.call(self.other_tls_agent, HEALTH)[0], 200)

    def test_close_connections_drops_kept_connections(self):
        host, port = self.tls_agent.rsplit(":", 1)
        kept = http.client.HTTPSConnection(host, int(port), timeout=10,
                                           context=self.client_context(self.own))
        self.addCleanup(kept.close)
        for _ in range(2):
            kept.request("POST", HEALTH, body=b"{}")
            answer = kept.getresponse()
            answer.read()
            self.assertEqual(answer.status, 200)
        self.assertGreaterEqual(self.tls.close_connections(), 1)
        with self.assertRaises((ConnectionError, ssl.SSLError)):
            kept.request("POST", HEALTH, body=b"{}")
            kept.getresponse()
        # The agent still listens; the next request comes on a new connection.
        self.assertEqual(self.call(self.tls_agent, HEALTH)[0], 200)
        first, second, third = [r["connection"] for r in self.tls.requests(self.tls_agent)]
        self.assertEqual(first, second)
        self.assertEqual(third, second + 1)

    def test_command_line_errors(self):
        busy = self.plain.control_address
        cert = f"{self.own}/agent-cert.pem"
        cases = [([], 2, "the following arguments are required"),
                 (["127.0.1.9-127.0.1.1:80", "--plain"], 2, "runs backwards"),
                 (["127.0.1.1-127.0.1.x:80", "--plain"], 2, "bad address range"),
                 (["127.0.1.1", "--plain"], 2, "not HOST:PORT"),
                 (["127.0.1.1:80", "127.0.1.0-127.0.1.2:80", "--plain"], 2, "given twice"),
                 (["127.0.1.1:80"], 2, "HTTPS needs --cert and --key"),
                 (["127.0.1.1:80", "--plain", "--cert", cert], 2, "--plain takes no TLS"),
                 (["127.0.1.1:80", "--cert", cert, "--key", "/nonexistent"], 2, "cannot load"),
                 (["127.0.1.1:80", "--plain", "--health", "127.0.1.2:80={}"], 2, "not an agent"),
                 (["127.0.1.1:80", "--plain", "--health", "{x"], 2, "not JSON"),
                 ([busy, "--plain"], 1, f"cannot listen on {busy}: Address already in use")]
        for argv, want_rc, want_text in cases:
            with self.subTest(argv):
                run = subprocess.run([EXECUTABLE] + argv, capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(run.returncode, want_rc, run.stderr)
                self.assertIn(want_text, run.stderr)
                self.assertEqual(run.stdout, "")

    def test_help_documents_the_control_api(self):
        run = subprocess.run([EXECUTABLE, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0)
        for text in ("PUT    /agents/ADDR/health", "POST   /connections/close",
                     "reset-in-handshake", "control 127.0.0.1:PORT"):
            self.assertIn(text, run.stdout)

    def test_sigterm_ends_cleanly_with_connections_open(self):
        port = free_port("127.0.1.6")
        address = f"127.0.1.6:{port}"
        fake = FakeAgent([address], cert=f"{self.own}/agent-cert.pem",
                         key=f"{self.own}/agent-key.pem", client_ca=f"{self.own}/ca.pem",
                         health='{"mode":"hang"}').start()
        self.addCleanup(fake.stop)
        hanging = [self.raw_request(address, tls=True) for _ in range(2)]
        silent = socket.create_connection(("127.0.1.6", port))  # never starts its handshake
        fake.wait_for(lambda r: len(r) == 2, address)
        fake.proc.send_signal(signal.SIGTERM)
        # Well below the 5 s fallback: no close waits for a client that does not read.
        self.assertEqual(fake.proc.wait(4), 0)
        for sock in hanging:
            try:
                data = sock.recv(1)
            except (ConnectionError, ssl.SSLError):
                data = b""
            self.assertEqual(data, b"")  # dropped without an answer
            sock.close()
        silent.close()

if __name__ == "__main__":
    unittest.main(verbosity=2)
