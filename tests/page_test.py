#!/usr/bin/env python3
"""The bulk check page in a real browser: headless Chromium driven through chromedriver, against
the real domainreg-checkd started here, which asks fake registries on loopback (RDAP over TLS
with a CA made for the run, WHOIS over plain TCP).

    page_test.py --daemon PATH --web-dir service/web [--screenshot docs/page.png] [-k NAME]

Every wait is bounded; every process started here is stopped in a finally block. Prints one
line per test and ends with "N passed, N failed"; exits 1 when any failed."""

import argparse
import csv
import functools
import http.server
import io
import json
import os
import re
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PER_REGISTRY = 4  # the daemon's requests in flight per registry
TITLE = "域名批量查询"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
MARKUP = "<img/src=x/onerror=document.title='pwned'>"
PAGE_LIMIT = 100000  # names the page sends in one run at most


def wait_for(what, predicate, limit=20.0, step=0.05):
    """Polls `predicate` until it gives a true value, which it returns; fails after `limit`."""
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (limit, what))
        time.sleep(step)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def equal(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


# ---- A CA and a server certificate for 127.0.0.1, made with the openssl command ----

def make_pki(folder):
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, timeout=60)

    paths = {k: os.path.join(folder, k) for k in ("ca.pem", "ca.key", "leaf.pem", "leaf.key",
                                                    "leaf.csr", "leaf.ext")}
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", paths["ca.key"], "-out", paths["ca.pem"],
            "-days", "2", "-subj", "/CN=page test CA")
    openssl("req", *ec, "-keyout", paths["leaf.key"], "-out", paths["leaf.csr"],
            "-subj", "/CN=127.0.0.1")
    with open(paths["leaf.ext"], "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", paths["leaf.csr"], "-CA", paths["ca.pem"],
            "-CAkey", paths["ca.key"], "-CAcreateserial", "-out", paths["leaf.pem"],
            "-days", "2", "-extfile", paths["leaf.ext"])
    return paths


# ---- Fake registries, answering by the first label of the name asked ----

def vcard(fn):
    return ["vcard", [["version", {}, "text", "4.0"], ["fn", {}, "text", fn]]]


def domain_object(name, statuses, registrar, expires="2027-05-02T10:00:00Z"):
    return {
        "objectClassName": "domain",
        "ldhName": name.upper(),
        "status": statuses,
        "events": [
            {"eventAction": "registration", "eventDate": "2001-05-02T10:00:00Z"},
            {"eventAction": "expiration", "eventDate": expires},
            {"eventAction": "last changed", "eventDate": "2026-04-01T08:00:00Z"},
        ],
        "entities": [{"objectClassName": "entity", "roles": ["registrar"],
                      "vcardArray": vcard(registrar)}],
        "nameservers": [{"objectClassName": "nameserver", "ldhName": "NS1.EXAMPLE.NET"}],
    }


# Registrars that test the CSV: a comma and quotes, and a formula.
QUOTED_REGISTRAR = 'Quote "Q", Comma Registrar'
FORMULA_REGISTRAR = '=HYPERLINK("http://evil.example","x")'


class Registries:
    """An RDAP server over TLS and a WHOIS server; every name asked is recorded."""

    def __init__(self, pki):
        self._lock = threading.Lock()
        self._asked = []  # (monotonic time, name)
        self._flaky = set()

        registries = self

        class Rdap(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                status, body = registries.rdap_answer(self.path)
                data = json.dumps(body).encode() if body is not None else b""
                self.send_response(status)
                self.send_header("Content-Type", "application/rdap+json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Whois(socketserver.StreamRequestHandler):
            def handle(self):
                query = self.rfile.readline(1024).decode("ascii", "replace").strip()
                self.wfile.write(registries.whois_answer(query).encode("utf-8"))

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki["leaf.pem"], pki["leaf.key"])
        self.rdap = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Rdap)
        self.rdap.daemon_threads = True
        # The handshake runs on the connection's own thread, at its first read.
        self.rdap.socket = context.wrap_socket(self.rdap.socket, server_side=True,
                                               do_handshake_on_connect=False)
        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.whois = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Whois)
        self.whois.daemon_threads = True
        self._threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1},
                                          daemon=True) for s in (self.rdap, self.whois)]
        for thread in self._threads:
            thread.start()

    def stop(self):
        for server in (self.rdap, self.whois):
            server.shutdown()
            server.server_close()

    def _record(self, name):
        with self._lock:
            self._asked.append((time.monotonic(), name))

    def asked(self, since=0.0):
        with self._lock:
            return [name for at, name in self._asked if at >= since]

    def rdap_answer(self, path):
        name = path.rsplit("/", 1)[-1].lower()
        self._record(name)
        label = name.split(".", 1)[0]
        if label.startswith("slow"):
            time.sleep(0.25)
        if label in ("taken", "quorvel", "xn--fiq228c"):  # xn--fiq228c: 中文
            return 200, domain_object(name, ["client transfer prohibited"], "Example Registrar")
        if label == "quoted":
            return 200, domain_object(name, ["active"], QUOTED_REGISTRAR)
        if label == "formula":
            return 200, domain_object(name, ["active"], FORMULA_REGISTRAR)
        if label == "redeem":
            return 200, domain_object(name, ["redemption period"], "Example Registrar",
                                      expires="2026-11-20T00:00:00Z")
        if label == "broken":
            return 500, None
        if label == "flaky":
            with self._lock:
                first = name not in self._flaky
                self._flaky.add(name)
            if first:
                return 500, None
        return 404, None

    def whois_answer(self, query):
        name = query.lower()
        self._record(name)
        label = name.split(".", 1)[0]
        if label in ("taken", "quorvel"):
            return ("Domain Name: %s\r\nROID: 20030312s10001s00000000-cn\r\n"
                    "Domain Status: clientTransferProhibited\r\n"
                    "Sponsoring Registrar: 北京示例网络有限公司\r\n"
                    "Name Server: ns1.example.cn\r\n"
                    "Registration Time: 2003-03-17 12:20:05\r\n"
                    "Expiration Time: 2027-03-17 12:48:36\r\n" % name)
        if label == "reserved":
            return "the domain you want to register is reserved.\r\n"
        if label.startswith("busy"):
            with self._lock:
                first = name not in self._flaky
                self._flaky.add(name)
            if first:  # CNNIC's rate-limit reply (2025)
                return "Queried interval is too short.\r\n"
        return "No matching record.\r\n"


# ---- The daemon ----

class Daemon:
    """domainreg-checkd as a process on 127.0.0.1 with a port it picks; stderr is collected."""

    def __init__(self, executable, arguments, folder, listen="127.0.0.1:0"):
        self.lines = []
        self._lock = threading.Lock()
        self._listening = threading.Event()
        self.port = 0
        self.process = subprocess.Popen(
            [executable, "--listen", listen, *arguments], cwd=folder,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._listening.wait(15) or not self.port:
            self.stop()
            raise RuntimeError("the daemon did not start:\n" + "\n".join(self.lines))

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self.lines.append(line)
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                self._listening.set()
        self._listening.set()

    def log(self):
        with self._lock:
            return list(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(5)
        self._reader.join(5)


# ---- The browser ----

class Browser:
    def __init__(self, folder):
        self.downloads = os.path.join(folder, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1200,860",
                     "--user-data-dir=" + os.path.join(folder, "profile"),
                     # A name that resolves to loopback, as a rebinding attack would make it.
                     "--host-resolver-rules=MAP rebind.test 127.0.0.1"):
            options.add_argument(flag)
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
        })
        self.service = Service(CHROMEDRIVER, log_path=os.path.join(folder, "chromedriver.log"),
                               popen_kw={"start_new_session": True})
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.set_page_load_timeout(20)
        self.driver.set_script_timeout(20)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})

    def quit(self):
        # chromedriver and the browsers it started share a process group of their own.
        process = getattr(self.service, "process", None)
        quitter = threading.Thread(target=self.driver.quit, daemon=True)
        quitter.start()
        quitter.join(20)
        if process is not None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                pass


class OtherOrigin:
    """A plain page on another loopback port: an origin that is not the daemon's."""

    def __init__(self, folder):
        root = os.path.join(folder, "other")
        os.makedirs(root)
        with open(os.path.join(root, "index.html"), "w") as page:
            page.write("<!DOCTYPE html><title>other</title><p>another site")
        handler = functools.partial(Quiet, directory=root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# ---- A scripted check service, for the parts of the API the page reads ahead of the daemon ----

# /v1/codes as the service serves it: both languages per code.
CODES = {
    "reasons": {
        "timeout": {"en": "the registry did not answer in time", "zh": "注册局没有及时答复",
                    "advice": "稍后重试"},
        "rate-limited": {"en": "registry asked to wait (429)", "zh": "注册局要求暂缓查询",
                         "advice": "稍后重试"},
    },
    "statuses": {
        "client transfer prohibited": {"zh": "注册商禁止转移"},
        "active": {"zh": "正常"},
        "redemption period": {"zh": "赎回期"},
    },
    "restrictions": {"government": {"zh": "仅限政府机关注册"},
                     "education": {"zh": "仅限教育机构注册"}},
    "lapse_rules": {},
}

# /v1/suffixes with the fields the page reads: type, unicode, under, restricted.
FAKE_SUFFIXES = [
    {"suffix": "com", "source": "rdap", "type": "generic"},
    {"suffix": "net", "source": "rdap", "type": "generic"},
    {"suffix": "shop", "source": "rdap", "type": "generic"},
    {"suffix": "app", "source": "rdap", "type": "generic"},
    {"suffix": "cn", "source": "whois", "type": "country-code"},
    {"suffix": "de", "source": "rdap", "type": "country-code"},
    {"suffix": "xn--fiqs8s", "unicode": "中国", "source": "whois", "type": "country-code"},
    {"suffix": "com.cn", "under": "cn", "source": "whois"},
    {"suffix": "gov.cn", "under": "cn", "source": "whois", "restricted": "government"},
    {"suffix": "edu.cn", "under": "cn", "source": "whois", "restricted": "education"},
    {"suffix": "ac.cn", "under": "cn", "source": "none"},  # no public service: not offered
]


def page_files(web_dir):
    """The page's paths: the document, its style, and its script modules (/NAME.js each)."""
    files = {"/": ("index.html", "text/html; charset=utf-8"),
             "/page.css": ("page.css", "text/css; charset=utf-8")}
    for name in sorted(os.listdir(web_dir)):
        if name.endswith(".js"):
            files["/" + name] = (name, "text/javascript; charset=utf-8")
    return files


class FakeService:
    """Serves the page's files and answers /v1 by a script: a name's first label picks the
    answer; "wait…" names are held (a wait and a heartbeat line first) until `release` is set."""

    def __init__(self, web_dir, bulk_max=10000):
        self.release = threading.Event()
        self.batches = []  # the names of each POST /v1/check
        service = self
        files = page_files(web_dir)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"  # the body ends when the connection closes

            def send(self, status, content_type, data):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Security-Policy", CSP)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path in files:
                    with open(os.path.join(web_dir, files[path][0]), "rb") as source:
                        self.send(200, files[path][1], source.read())
                elif path == "/v1/suffixes":
                    self.send(200, "application/json", json.dumps(
                        {"bulk_max": bulk_max, "suffixes": FAKE_SUFFIXES}).encode())
                elif path == "/v1/codes":
                    self.send(200, "application/json", json.dumps(CODES).encode())
                else:
                    self.send(404, "application/json", b'{"error":"not found"}')

            def do_POST(self):
                names = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                service.batches.append(names)
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ndjson")
                self.end_headers()
                for name in names:
                    for line in service.lines(name):
                        self.wfile.write((json.dumps(line) + "\n").encode())
                        self.wfile.flush()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def lines(self, name):
        label = name.split(".", 1)[0]
        answer = {"input": name, "name": name, "verdict": "free", "source": "rdap"}
        if label.startswith("wait"):
            yield {"event": "wait", "registry": "whois.cnnic.cn", "waiting": 12, "seconds": 40}
            yield {"event": "heartbeat"}
            self.release.wait(20)
            yield {"event": "wait", "registry": "whois.cnnic.cn", "waiting": 0, "seconds": 0}
        if label.startswith("taken"):
            answer.update(verdict="registered", status=["client transfer prohibited", "new code"])
        elif label == "timeout":
            answer.update(verdict="unknown", reason_code="timeout",
                          reason="the registry did not answer in time")
        elif label == "novel":
            answer.update(verdict="unknown", reason_code="brand-new", reason="something new")
        if name.endswith(".gov.cn"):
            answer["restricted"] = "government"
        yield answer

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


# ---- The page as a user drives it ----

ROWS_SCRIPT = """
return [...document.querySelectorAll('#rows .row')].map(row => ({
    verdictClass: row.className.replace('row ', ''),
    cells: [...row.children].map(cell => cell.textContent),
    titles: [...row.children].map(cell => cell.title),
    elements: row.querySelectorAll('span *').length,
}));
"""


class Page:
    def __init__(self, world):
        self.world = world
        self.driver = world.browser.driver

    def open(self, base=None, keep=False):
        """Opens the page; without `keep`, afresh: what an earlier test left in its storage is
        removed first."""
        base = base or self.world.base
        if not keep:
            # Away first: the page keeps its work as it is left, after which it is cleared.
            self.driver.get("about:blank")
            self.driver.execute_cdp_cmd("Storage.clearDataForOrigin",
                                        {"origin": base, "storageTypes": "local_storage"})
        self.driver.get(base + "/")
        self.wait_ready()

    def wait_ready(self):
        wait_for("the page's script", lambda: self.driver.execute_script(
            "return document.getElementById('count') && "
            "document.getElementById('count').textContent.startsWith('共')"))
        # Wait for the suffix list, so that the bulk limit is the service's.
        wait_for("the suffix list", lambda: self.driver.execute_script(
            "return document.querySelectorAll('#known-suffixes option').length > 0"))

    def set_value(self, element_id, value):
        self.driver.execute_script(
            "const s = document.getElementById(arguments[0]); s.value = arguments[1];"
            "s.dispatchEvent(new Event('input', {bubbles: true}));", element_id, value)

    def csv_lines(self):
        """Exports the rows shown and gives the CSV file's lines (without the byte order mark)."""
        folder = self.world.browser.downloads
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
        self.el("export").click()
        done = lambda: [f for f in os.listdir(folder) if f.endswith(".csv")]
        file = os.path.join(folder, wait_for("the CSV download", done, 15)[0])
        with open(file, "rb") as downloaded:
            data = downloaded.read()
        return data[3:].decode("utf-8").split("\r\n")[:-1]

    def shot(self, name):
        """Keeps a picture of the page as a test artefact, when the run was given a folder."""
        if self.world.args.artefacts:
            os.makedirs(self.world.args.artefacts, exist_ok=True)
            self.driver.save_screenshot(os.path.join(self.world.args.artefacts, name + ".png"))

    def size(self, width, height):
        """Sets the viewport (not the window) to width × height CSS pixels."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 700})

    def choose(self, element_id, value):
        self.driver.execute_script(
            "const s = document.getElementById(arguments[0]); s.value = arguments[1];"
            "s.dispatchEvent(new Event('change', {bubbles: true}));", element_id, value)

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.driver.execute_script(
            "return document.getElementById(arguments[0]).textContent", element_id)

    def set_names(self, text):
        """Types short lists; a long one is set at once (typing it would take minutes)."""
        area = self.el("names")
        area.clear()
        if len(text) < 300:
            area.send_keys(text)
        else:
            self.driver.execute_script(
                "const a = document.getElementById('names'); a.value = arguments[0];"
                "a.dispatchEvent(new Event('input'));", text)

    def set_suffixes(self, suffixes):
        self.driver.execute_script("""
            for (const box of document.querySelectorAll('#suffixes input'))
                if (box.checked !== arguments[0].includes(box.value)) box.click();
        """, list(suffixes))

    def wait_done(self, total, limit=30):
        wait_for("%d answers" % total, lambda: (
            self.text("done") == "%d / %d" % (total, total)
            and self.el("start").is_enabled()), limit)

    def rows(self):
        return self.driver.execute_script(ROWS_SCRIPT)

    def by_name(self):
        return {row["cells"][0]: row for row in self.rows()}

    def check_fetches(self):
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(e => e.name.endsWith('/v1/check')).length")


class World:
    """Everything a test stands on: the fakes, the daemon, the browser, another origin."""

    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.registries = None
        self.daemon = None
        self.browser = None
        self.other = None
        self.fake = None
        pki = make_pki(folder)
        self.registries = Registries(pki)
        rdap = "https://127.0.0.1:%d/rdap/" % self.registries.rdap.server_address[1]
        bootstrap = {"version": "1.0", "publication": "2026-01-01T00:00:00Z", "services": [
            [["com", "net", "org", "info", "biz", "tv", "cc", "name", "xyz"], [rdap]]]}
        bootstrap_file = os.path.join(folder, "dns.json")
        with open(bootstrap_file, "w") as out:
            json.dump(bootstrap, out)
        self._daemon_args = [
            "--rdap-bootstrap", bootstrap_file, "--cacert", pki["ca.pem"],
            "--whois", "cn=127.0.0.1:%d" % self.registries.whois.server_address[1],
            "--per-registry", str(PER_REGISTRY), "--lookup-timeout", "5",
            "--ttl-free", "0", "--ttl-registered", "0"]
        self.daemon = Daemon(args.daemon, self._daemon_args, folder)
        self.base = "http://127.0.0.1:%d" % self.daemon.port
        self.other = OtherOrigin(folder)
        self.fake = FakeService(args.web_dir, bulk_max=3)
        self.browser = Browser(folder)

    def daemon_args(self):
        return self._daemon_args

    def words(self, part, code):
        """The page's words for a code: the Chinese of the daemon's /v1/codes where it has
        them, else the code as the service spells it."""
        if not hasattr(self, "_codes"):
            try:
                with urllib.request.urlopen(self.base + "/v1/codes", timeout=10) as response:
                    self._codes = json.load(response)
            except urllib.error.HTTPError:
                self._codes = {}  # a service without the table: the page shows the English
        entry = self._codes.get(part, {}).get(code)
        return entry["zh"] if entry and entry.get("zh") else code

    def close(self):
        for part in (self.browser, self.daemon, self.other, self.fake, self.registries):
            if part is None:
                continue
            try:
                part.quit() if part is self.browser else part.stop()
            except Exception:  # stop the rest all the same
                traceback.print_exc()


# ---- The tests ----

def test_served_files(world):
    """Each path serves its file's exact bytes, with its type and the security headers."""
    files = page_files(world.args.web_dir)
    check(len(files) > 4, "the page's modules are served: %s" % sorted(files))
    for path, (file, content_type) in files.items():
        with urllib.request.urlopen(world.base + path + "?v=1", timeout=10) as response:
            body = response.read()
            headers = response.headers
        with open(os.path.join(world.args.web_dir, file), "rb") as source:
            equal(body, source.read(), path + " bytes")
        equal(headers["Content-Type"], content_type, path + " Content-Type")
        equal(headers["Content-Security-Policy"], CSP, path + " Content-Security-Policy")
        equal(headers["X-Content-Type-Options"], "nosniff", path + " X-Content-Type-Options")
        equal(headers["Cache-Control"], "no-cache", path + " Cache-Control")
    icon = os.path.join(world.args.web_dir, "..", "..", "app", "domainreg.svg")
    with urllib.request.urlopen(world.base + "/icon.svg", timeout=10) as response, \
            open(icon, "rb") as source:
        equal(response.read(), source.read(), "/icon.svg bytes")
        equal(response.headers["Content-Type"], "image/svg+xml", "/icon.svg Content-Type")
    try:
        urllib.request.urlopen(world.base + "/index.htm", timeout=10)
        raise AssertionError("/index.htm was served")
    except urllib.error.HTTPError as error:
        equal(error.code, 404, "/index.htm status")


def test_check_shows_answers(world):
    """Names typed with every separator become rows with the registry's verdicts and details."""
    page = Page(world)
    page.open()
    equal(page.driver.execute_script("return document.documentElement.lang"), "zh-CN", "lang")
    equal(page.driver.title, TITLE, "title")
    checked = page.driver.execute_script(
        "return [...document.querySelectorAll('#suffixes input:checked')].map(b => b.value)")
    equal(checked, ["com"], "suffixes checked at first")
    equal(len(page.driver.find_elements(By.CSS_SELECTOR, "#suffixes input")), 13, "suffix boxes")
    page.set_suffixes(["com", "cn"])
    page.set_names("taken, freebie\n中文，redeem 、 broken.com\n\n"
                   "quoted.com formula.com reserved.cn\n" + MARKUP)
    # Bare labels go under both suffixes, whole names (the markup has a dot) as they are:
    # taken freebie 中文 redeem → 8 names, broken.com quoted.com formula.com reserved.cn and
    # the markup → 5.
    equal(page.text("count"), "共 13 个域名", "count before start (text area: %r)"
          % page.el("names").get_property("value"))
    page.el("names").send_keys(Keys.CONTROL, Keys.ENTER)  # Ctrl+Enter starts
    page.wait_done(13)
    rows = page.by_name()
    equal(len(rows), 13, "rows")
    verdicts = {name: row["cells"][1] for name, row in rows.items()}
    expected = {
        "taken.com": "已注册", "freebie.com": "未被注册", "中文.com": "已注册",
        "redeem.com": "已注册", "broken.com": "查询出错", "quoted.com": "已注册",
        "formula.com": "已注册", "taken.cn": "已注册", "freebie.cn": "未被注册",
        "中文.cn": "未被注册", "redeem.cn": "未被注册", "reserved.cn": "保留",
        MARKUP: "名称无效",
    }
    equal(verdicts, expected, "verdicts")

    taken = rows["taken.com"]
    equal(taken["cells"][2], "2027-05-02", "taken.com expiry")
    equal(taken["cells"][3], world.words("statuses", "client transfer prohibited"),
          "taken.com status")
    equal(taken["cells"][4], "Example Registrar", "taken.com registrar")
    equal(taken["cells"][6], "RDAP", "taken.com source")
    equal(taken["verdictClass"], "v-registered", "taken.com colour class")
    equal(rows["中文.com"]["titles"][0], "xn--fiq228c.com", "A-label on hover")
    cn = rows["taken.cn"]
    equal(cn["cells"][2], "2027-03-17", "taken.cn expiry (Beijing time)")
    equal(cn["cells"][4], "北京示例网络有限公司", "taken.cn registrar")
    equal(cn["cells"][6], "WHOIS", "taken.cn source")
    check(rows["redeem.com"]["cells"][5].startswith("约 20"),
          "redeem.com lapse estimate: %r" % rows["redeem.com"]["cells"][5])
    check("赎回期" in rows["redeem.com"]["cells"][5], "redeem.com lapse stage")
    # Why broken.com is unknown: the Chinese words of its reason code where the service has
    # both, the service's own text where it has no code.
    try:
        urllib.request.urlopen(world.base + "/v1/check?name=broken.com", timeout=10)
        raise AssertionError("broken.com answered 200")
    except urllib.error.HTTPError as error:
        direct = json.loads(error.read())
    code = direct.get("reason_code")
    why = rows["broken.com"]["cells"][3]
    if code and world.words("reasons", code) != code:
        check(why.startswith(world.words("reasons", code)), "broken.com's reason: %r" % why)
        check((direct.get("reason") or direct.get("error")) in rows["broken.com"]["titles"][3],
              "the service's words on hover: %r" % rows["broken.com"]["titles"][3])
    else:
        equal(why, direct.get("reason") or direct.get("error"), "broken.com's reason")
    equal(rows["freebie.com"]["verdictClass"], "v-free", "freebie.com colour class")
    colours = page.driver.execute_script("""
        const colour = cls => getComputedStyle(
            document.querySelector('#rows .row.' + cls + ' .verdict')).color;
        return [colour('v-free'), colour('v-registered'), colour('v-unknown')];""")
    equal(len(set(colours)), 3, "verdict colours differ")

    # The markup is text: shown as typed, no element made, its handler never run.
    markup = rows[MARKUP]
    equal(markup["elements"], 0, "elements inside the markup row")
    equal(page.driver.title, TITLE, "title after the markup row")
    equal(page.driver.execute_script("return document.querySelectorAll('#results img').length"), 0,
          "images in the table")

    # The progress bar has a name; the status is a live region, the count (changed at every
    # keystroke) is not.
    equal(page.el("bar").get_attribute("aria-label"), "查询进度", "the progress bar's name")
    equal((page.el("message").get_attribute("role"), page.el("message").get_attribute(
        "aria-live")), ("status", "polite"), "the status region")
    equal((page.el("count").get_attribute("role"), page.el("count").get_attribute("aria-live")),
          (None, None), "the count is not announced")
    equal(page.text("message"), "查询完毕", "the status once done")
    equal(page.el("bar").get_property("value"), 13, "progress bar value")
    equal(page.el("bar").get_property("max"), 13, "progress bar max")
    tally = {v: int(page.text("n-" + v)) for v in
             ("registered", "free", "reserved", "unknown", "invalid")}
    equal(tally, {"registered": 6, "free": 4, "reserved": 1, "unknown": 1, "invalid": 1},
          "count per verdict")
    check(re.fullmatch(r"用时 \d+\.\d 秒", page.text("elapsed")), "elapsed: " + page.text("elapsed"))


def test_further_suffixes(world):
    """A suffix beyond the window's thirteen, offered from the service's list, is added and used;
    one the service has no registry for is refused."""
    page = Page(world)
    page.open()
    offered = page.driver.execute_script(
        "return [...document.querySelectorAll('#known-suffixes option')].map(o => o.value)")
    check("xyz" in offered and "com" in offered, "suffixes offered: %r" % offered)
    page.set_names("taken")
    page.el("more").send_keys("nosuch", Keys.ENTER)
    check("nosuch" in page.text("message"), "message: " + page.text("message"))
    equal(page.driver.find_elements(By.CSS_SELECTOR, "#suffixes input[value=nosuch]"), [],
          "a box for an unknown suffix")
    page.el("more").clear()
    page.el("more").send_keys(".XYZ", Keys.ENTER)
    box = page.driver.find_element(By.CSS_SELECTOR, "#suffixes input[value=xyz]")
    check(box.is_selected(), "the added suffix is ticked")
    equal(page.el("more").get_property("value"), "", "the field after adding")
    equal(page.text("count"), "共 2 个域名", "count with the added suffix")
    page.el("start").click()
    page.wait_done(2)
    equal({name: row["cells"][1] for name, row in page.by_name().items()},
          {"taken.com": "已注册", "taken.xyz": "已注册"}, "verdicts")


def test_sort_filter_retry(world):
    """Sorting by a column, the free-only filter, and a retry that asks only the unknown names."""
    page = Page(world)
    page.open()
    page.set_names("zeta alpha flaky broken taken mid")
    page.el("start").click()
    page.wait_done(6)
    names = lambda: [row["cells"][0] for row in page.rows()]

    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=verdict]").click()
    verdict_order = [row["cells"][1] for row in page.rows()]
    equal(verdict_order, ["已注册", "未被注册", "未被注册", "未被注册", "查询出错", "查询出错"],
          "sorted by verdict")
    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=unicode]").click()
    equal(names(), sorted(names()), "sorted by name")
    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=unicode]").click()
    equal(names(), sorted(names(), reverse=True), "sorted by name, descending")

    page.choose("filter", "free")
    shown = [row["cells"][0] for row in page.rows()]
    equal(shown, ["zeta.com", "mid.com", "alpha.com"], "rows shown with only free, in order")
    page.choose("filter", "unknown")
    equal(sorted(row["cells"][0] for row in page.rows()), ["broken.com", "flaky.com"],
          "rows shown with only unknown")
    page.choose("filter", "")
    page.el("search").send_keys("ZET")
    wait_for("the search", lambda: [r["cells"][0] for r in page.rows()] == ["zeta.com"], 5)
    page.set_value("search", "")
    wait_for("the search cleared", lambda: len(page.rows()) == 6, 5)

    equal(page.text("n-unknown"), "2", "unknown before the retry")
    before = time.monotonic()
    page.el("retry").click()
    page.wait_done(2)
    equal(sorted(world.registries.asked(before)), ["broken.com", "flaky.com"],
          "names the retry asked")
    rows = page.by_name()
    equal(len(rows), 6, "rows after the retry")
    equal(rows["flaky.com"]["cells"][1], "未被注册", "flaky.com after the retry")
    equal(rows["broken.com"]["cells"][1], "查询出错", "broken.com after the retry")
    equal(page.text("n-unknown"), "1", "unknown after the retry")
    equal(page.text("n-free"), "4", "free after the retry")


def test_export_and_copy(world):
    """The CSV file's bytes, and the free names on the clipboard."""
    page = Page(world)
    page.open()
    page.set_names("quoted formula freebie")
    page.el("start").click()
    page.wait_done(3)
    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=unicode]").click()
    for old in os.listdir(world.browser.downloads):
        os.remove(os.path.join(world.browser.downloads, old))
    page.el("export").click()
    done = lambda: [f for f in os.listdir(world.browser.downloads) if f.endswith(".csv")]
    file = os.path.join(world.browser.downloads, wait_for("the CSV download", done, 15)[0])
    with open(file, "rb") as downloaded:
        data = downloaded.read()
    check(data.startswith(b"\xef\xbb\xbf"), "the CSV starts with a byte order mark")
    text = data[3:].decode("utf-8")
    check(text.endswith("\r\n") and "\n" not in text.replace("\r\n", ""), "CRLF line ends")
    lines = text.split("\r\n")[:-1]
    equal(len(lines), 4, "CSV lines")
    equal(lines[0], "域名,ASCII 域名,结果,到期日,状态,注册商,预计可注册,来源", "CSV heading")
    active = world.words("statuses", "active")
    equal(lines[1], "formula.com,formula.com,已注册,2027-05-02," + active + ","
          "\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")\",,RDAP",
          "the formula row: prefixed and quoted")
    equal(lines[2], "freebie.com,freebie.com,未被注册,,,,,RDAP", "the free row")
    equal(lines[3], 'quoted.com,quoted.com,已注册,2027-05-02,' + active + ','
          '"Quote ""Q"", Comma Registrar",,RDAP', "the quoted row")
    parsed = list(csv.reader(io.StringIO(text, newline="")))
    equal(parsed[3][5], QUOTED_REGISTRAR, "the quoted registrar read back")

    origin = world.base
    page.driver.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": origin, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    page.el("copy-free").click()
    wait_for("the copy message", lambda: page.text("message").startswith("已复制"), 10)
    clipboard = page.driver.execute_async_script(
        "navigator.clipboard.readText().then(arguments[0], e => arguments[0]('error ' + e))")
    equal(clipboard, "freebie.com\n", "clipboard")


def test_page_limit(world):
    """Over the page's own limit of names in one run it says so and sends nothing."""
    page = Page(world)
    page.open()
    limit = PAGE_LIMIT
    page.set_names("\n".join("many%d.com" % i for i in range(limit + 1)))
    count = wait_for("the count", lambda: page.text("count").startswith("共 %d" % (limit + 1))
                     and page.text("count"), 10)
    check(str(limit) in count[9:] and "超过" in count, "count over the limit: " + count)
    fetches = page.check_fetches()
    before = time.monotonic()
    page.el("start").click()
    time.sleep(0.5)
    equal(page.check_fetches(), fetches, "check requests sent")
    equal(world.registries.asked(before), [], "registry requests")
    check(page.text("message") != "", "a message says nothing was sent")
    equal(page.rows(), [], "rows")


def test_large_run_stays_responsive(world):
    """2000 names streamed in: every row arrives, and a page timer never waits long."""
    page = Page(world)
    page.open()
    total = 2000
    page.set_names("\n".join("bulk%04d" % i for i in range(total)))
    equal(page.text("count"), "共 %d 个域名" % total, "count")
    page.driver.execute_script("""
        window.worstGap = 0;
        let last = performance.now();
        window.gapTimer = setInterval(() => {
            const now = performance.now();
            window.worstGap = Math.max(window.worstGap, now - last);
            last = now;
        }, 20);""")
    page.el("start").click()
    page.wait_done(total, limit=90)
    worst = page.driver.execute_script("clearInterval(window.gapTimer); return window.worstGap")
    equal(len(page.rows()), total, "rows")
    equal(page.text("n-free"), str(total), "free count")
    check(worst < 500, "the page's timer waited %.0f ms at worst" % worst)
    # Sorting all of them stays within the same bound.
    began = time.monotonic()
    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=unicode]").click()
    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=unicode]").click()
    first = page.driver.execute_script("return document.querySelector('#rows .row > span').textContent")
    equal(first, "bulk%04d.com" % (total - 1), "first row sorted descending")
    check(time.monotonic() - began < 5, "sorting 2000 rows took %.1f s" % (time.monotonic() - began))


def test_stop(world):
    """Stop ends the request; the service then asks the registries nothing more."""
    page = Page(world)
    page.open()
    total = 200
    page.set_names("\n".join("slow%03d" % i for i in range(total)))
    began = time.monotonic()
    page.el("start").click()
    wait_for("the first answers", lambda: int(page.text("done").split(" / ")[0]) >= 4, 20)
    page.el("stop").click()
    stopped = time.monotonic()
    wait_for("the page to stop", lambda: page.el("start").is_enabled(), 10)
    time.sleep(0.5)  # a request the service started as the stop came may still arrive
    after_stop = len(world.registries.asked(stopped))
    check(after_stop <= PER_REGISTRY, "%d requests reached the registry after the stop"
          % after_stop)
    settled = len(world.registries.asked(began))
    time.sleep(2)
    equal(len(world.registries.asked(began)), settled, "registry requests 2 s later")
    check(settled < total, "the registry was asked for every name (%d)" % settled)
    done = int(page.text("done").split(" / ")[0])
    check(done < total, "all %d answered" % done)
    check(page.text("message").startswith("已停止"), "message: " + page.text("message"))


def test_registry_wait_is_shown(world):
    """A registry that makes names wait is said in the status line; event lines are no rows.

    Runs last: the .cn registry keeps the pace it learns here."""
    page = Page(world)
    page.open()
    page.set_suffixes(["cn"])
    page.set_names("busy0 busy1 busy2 busy3")
    page.el("start").click()
    wait_for("the wait to be said", lambda: page.text("wait").startswith("正在等待 127.0.0.1，约 "),
             10)
    page.wait_done(4, 30)
    rows = page.by_name()
    equal(sorted(rows), ["busy0.cn", "busy1.cn", "busy2.cn", "busy3.cn"], "rows")
    equal(page.text("n-free"), "4", "free count")


def test_other_origins_refused(world):
    """A page from another origin cannot make the service check; a rebound name gets no page."""
    page = Page(world)
    post = """
        const done = arguments[arguments.length - 1];
        fetch(arguments[0] + '/v1/check', {method: 'POST', mode: 'no-cors',
              headers: {'Content-Type': 'text/plain'}, body: arguments[1]})
            .then(r => done('sent ' + r.type), e => done('failed ' + e));"""
    # The control: from the daemon's own page the same request is checked.
    page.open()
    before = time.monotonic()
    page.driver.execute_async_script(post, world.base, "samesite.com")
    wait_for("the same-origin check", lambda: "samesite.com" in world.registries.asked(before), 10)

    page.driver.get(world.other.base + "/")
    before = time.monotonic()
    page.driver.execute_async_script(post, world.base, "crosssite.com")
    readable = page.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(arguments[0] + '/v1/suffixes').then(r => r.text()).then(
            t => done('read'), e => done('refused'));""", world.base)
    equal(readable, "refused", "reading /v1/suffixes from another origin")
    time.sleep(1)
    equal(world.registries.asked(before), [], "registry requests from another origin")
    check(not any("crosssite" in line for line in world.daemon.log()),
          "the daemon checked a name sent from another origin")

    # A name of someone else's that resolves to loopback (DNS rebinding) gets no page.
    page.driver.get("http://rebind.test:%d/" % world.daemon.port)
    check(page.driver.title != TITLE and not page.driver.find_elements(By.ID, "names"),
          "the page was served under a foreign host name")
    page.driver.get("http://localhost:%d/" % world.daemon.port)
    equal(page.driver.title, TITLE, "the page under localhost")


def test_codes_in_chinese(world):
    """Reason, status and restriction codes reach the 状态 column, its hover text and the CSV in
    the Chinese words of /v1/codes; a code the table lacks keeps the service's English text."""
    page = Page(world)
    page.open(world.fake.base)
    page.set_suffixes(["com", "gov.cn"])
    gov = page.driver.find_element(By.CSS_SELECTOR, "#suffixes input[value='gov.cn']")
    label = gov.find_element(By.XPATH, "..")
    equal(label.find_element(By.CSS_SELECTOR, ".restricted").text, "限", "gov.cn marked")
    equal(label.get_attribute("title"), "仅限政府机关注册", "gov.cn mark's words")
    page.set_names("taken timeout novel")
    page.el("start").click()
    page.wait_done(6)
    rows = page.by_name()
    taken = rows["taken.com"]
    equal(taken["cells"][3], "注册商禁止转移；new code", "status words (a code not in the table "
          "as the service spells it)")
    check("client transfer prohibited" in taken["titles"][3], "hover: " + taken["titles"][3])
    equal(rows["timeout.com"]["cells"][3], "注册局没有及时答复，稍后重试", "reason words")
    equal(rows["timeout.com"]["titles"][1], "注册局没有及时答复，稍后重试", "verdict hover text")
    equal(rows["novel.com"]["cells"][3], "something new", "a code the table lacks")
    equal(rows["taken.gov.cn"]["cells"][3], "注册商禁止转移；new code；仅限政府机关注册",
          "a registered name under a restricted suffix")
    equal(rows["timeout.gov.cn"]["cells"][3], "注册局没有及时答复，稍后重试；仅限政府机关注册",
          "an unknown name under a restricted suffix")
    equal(rows["novel.gov.cn"]["cells"][1], "查询出错", "verdict")
    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=unicode]").click()
    page.size(1280, 800)
    page.shot("codes-1280x800")
    page.size(390, 844)
    page.driver.execute_script("document.getElementById('results').scrollIntoView()")
    page.shot("codes-390x844")
    page.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    lines = page.csv_lines()
    equal(lines[5], "timeout.com,timeout.com,查询出错,,注册局没有及时答复，稍后重试,,,RDAP",
          "the CSV row of an unknown name")
    equal(lines[3], "taken.com,taken.com,已注册,,注册商禁止转移；new code,,,RDAP",
          "the CSV row of a registered name")


def test_wait_lines(world):
    """A wait line shows which registry the names wait for and how long; neither it nor a
    heartbeat counts as an answer."""
    page = Page(world)
    page.open(world.fake.base)
    world.fake.release.clear()
    page.set_names("waitone ready")
    page.el("start").click()
    wait_for("the wait shown", lambda: page.text("wait") != "", 10)
    check(re.fullmatch(r"正在等待 whois\.cnnic\.cn，约 (40|39|38) 秒", page.text("wait")),
          "wait text: " + page.text("wait"))
    equal(page.text("done"), "0 / 2", "answers counted while waiting")
    equal(page.rows(), [], "rows while waiting")
    world.fake.release.set()
    page.wait_done(2)
    equal([row["cells"][0] for row in page.rows()], ["waitone.com", "ready.com"], "rows")
    equal(page.text("wait"), "", "the wait after the run")


def test_suffix_groups(world):
    """Groups of suffixes from /v1/suffixes, a suffix typed in its Unicode form, both kept
    across a reload; the bulk limit splits the list into requests sent one after another."""
    page = Page(world)
    page.open(world.fake.base)
    page.set_suffixes([])
    page.driver.find_element(By.CSS_SELECTOR, "#groups input[data-group=china]").click()
    page.set_names("abc")
    equal(page.text("count"), "共 5 个域名，将分 2 批依次发送", "count with the 中国 group")
    page.el("more").send_keys("中国", Keys.ENTER)
    box = page.driver.find_element(By.CSS_SELECTOR, "#suffixes input[value=xn--fiqs8s]")
    check(box.is_selected(), "中国 added as its A-label")
    page.driver.find_element(By.CSS_SELECTOR, "#groups input[data-group=newgtld]").click()
    offered = page.driver.execute_script(
        "return [...document.querySelectorAll('#known-suffixes option')].map(o => o.value)")
    check("shop" in offered and "gov.cn" in offered and "ac.cn" not in offered,
          "completion: %r" % offered)
    world.fake.batches.clear()
    page.el("start").click()
    page.wait_done(7)
    equal(sorted(row["cells"][0] for row in page.rows()), sorted(
        "abc." + s for s in ["cn", "com.cn", "gov.cn", "edu.cn", "xn--fiqs8s", "shop", "app"]),
        "names checked")
    equal([len(batch) for batch in world.fake.batches], [3, 3, 1], "requests of the bulk limit")
    page.driver.refresh()
    page.wait_ready()
    groups = page.driver.execute_script(
        "return [...document.querySelectorAll('#groups input:checked')].map(b => b.dataset.group)")
    equal(groups, ["china", "newgtld"], "groups after a reload")
    added = page.driver.find_element(By.CSS_SELECTOR, "#suffixes input[value=xn--fiqs8s]")
    check(added.is_selected(), "the added suffix after a reload")
    equal(added.find_element(By.XPATH, "..").text, ".中国", "its name after a reload")


def test_reload_keeps_work(world):
    """A reload keeps the input, the chosen suffixes, the rows and the last runs; garbage in the
    storage is passed over."""
    page = Page(world)
    page.open()
    page.set_suffixes(["com", "cn"])
    page.el("more").send_keys("xyz", Keys.ENTER)
    page.set_names("taken freebie")
    page.el("start").click()
    page.wait_done(6)
    before = page.rows()
    page.driver.refresh()
    page.wait_ready()
    equal(page.el("names").get_property("value"), "taken freebie", "input after a reload")
    checked = page.driver.execute_script(
        "return [...document.querySelectorAll('#suffixes input:checked')].map(b => b.value)")
    equal(checked, ["com", "cn", "xyz"], "suffixes after a reload")
    wait_for("the rows after a reload", lambda: page.rows() == before, 10)
    equal(page.text("n-registered"), "3", "tally after a reload")
    equal(page.text("done"), "6 / 6", "progress after a reload")
    equal(len(page.driver.find_elements(By.CSS_SELECTOR, "#history-list li")), 1, "history")
    page.set_names("taken")
    page.el("start").click()
    page.wait_done(3)
    page.driver.refresh()
    page.wait_ready()
    equal(len(page.driver.find_elements(By.CSS_SELECTOR, "#history-list li")), 2,
          "history after two runs")
    for garbage in ("{not json", "[1,2", "null", '{"answers":[null,7,{"input":5}]}',
                    '{"checked":"com","added":[{"x":1}],"groups":7}'):
        page.driver.execute_script(
            "for (const key of Object.keys(localStorage)) localStorage.setItem(key, arguments[0])",
            garbage)
        page.driver.refresh()
        page.wait_ready()
        page.set_names("taken")
        page.set_suffixes(["com"])
        equal(page.text("count"), "共 1 个域名", "count after storage held %r" % garbage)


def test_resume_after_stop(world):
    """继续查询剩余域名 after a stop checks only the names without an answer."""
    page = Page(world)
    page.open()
    total = 40
    names = ["slow%03d.com" % i for i in range(total)]
    page.set_names("\n".join(names))
    page.el("start").click()
    wait_for("the first answers", lambda: int(page.text("done").split(" / ")[0]) >= 4, 20)
    page.el("stop").click()
    wait_for("the page to stop", lambda: page.el("start").is_enabled(), 10)
    answered = {row["cells"][0] for row in page.rows()}
    check(4 <= len(answered) < total, "answered before the stop: %d" % len(answered))
    check(page.el("resume").is_enabled(), "继续查询剩余域名 enabled")
    # A reload in between: the list and its answers come back, and so does the way on.
    page.driver.refresh()
    page.wait_ready()
    wait_for("the rows after a reload", lambda: len(page.rows()) == len(answered), 10)
    check(page.el("resume").is_enabled(), "继续查询剩余域名 after a reload")
    time.sleep(0.5)  # what the service had in flight at the stop reaches the registry first
    resumed = time.monotonic()
    page.el("resume").click()
    page.wait_done(total - len(answered))
    equal(sorted(world.registries.asked(resumed)), sorted(set(names) - answered),
          "names asked after the resume")
    equal(sorted(row["cells"][0] for row in page.rows()), names, "rows")
    check(not page.el("resume").is_enabled(), "继续查询剩余域名 once all are answered")


def test_dropped_service_keeps_rows(world):
    """A service gone in the middle of a run, or down when a new list starts, leaves the rows
    shown; once it is back, the rest is checked."""
    daemon = Daemon(world.args.daemon, world.daemon_args(), world.folder)
    try:
        base = "http://127.0.0.1:%d" % daemon.port
        page = Page(world)
        page.open(base)
        names = ["slow%03d.net" % i for i in range(40)]
        page.set_names("\n".join(names))
        page.el("start").click()
        wait_for("the first answers", lambda: int(page.text("done").split(" / ")[0]) >= 4, 20)
        os.killpg(daemon.process.pid, signal.SIGKILL)
        daemon.stop()
        wait_for("the run to end", lambda: page.el("start").is_enabled(), 10)
        kept = page.rows()
        check(kept, "rows after the drop")
        check("中断" in page.text("message") or "断开" in page.text("message"),
              "message: " + page.text("message"))
        check(page.el("resume").is_enabled(), "继续查询剩余域名 after the drop")
        page.set_names("other1 other2")
        page.el("start").click()
        wait_for("the failed start", lambda: page.el("start").is_enabled()
                 and "没有结果" in page.text("message"), 10)
        equal(page.rows(), kept, "rows after a start with the service down")
        page.size(390, 844)
        page.shot("dropped-390x844")
        page.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        daemon = Daemon(world.args.daemon, world.daemon_args(), world.folder,
                        listen="127.0.0.1:%d" % daemon.port)
        resumed = time.monotonic()
        page.el("resume").click()
        wait_for("the rest", lambda: len(page.rows()) == 40 and page.el("start").is_enabled(), 30)
        asked = world.registries.asked(resumed)
        equal(sorted(set(asked)), sorted(set(names) - {r["cells"][0] for r in kept}),
              "names asked after the service came back")
    finally:
        daemon.stop()


def test_dedup_spellings(world):
    """Spellings of one name make one row; a URL or an e-mail address is reduced to its host,
    and its row says so."""
    page = Page(world)
    page.open()
    page.set_suffixes(["com"])
    page.set_names("taken.com TAKEN.COM taken.com. ｔａｋｅｎ．ｃｏｍ taken。com taken｡com Taken "
                   "中文.com xn--fiq228c.com 中文。ｃｏｍ XN--FIQ228C.com\n"
                   "http://taken.org/path?q=1 mailto-user@taken.net")
    equal(page.text("count"), "共 4 个域名", "count of the spellings")
    page.el("start").click()
    page.wait_done(4)
    rows = page.by_name()
    equal(sorted(rows), ["taken.com", "taken.net", "taken.org", "中文.com"], "rows")
    check(rows["taken.org"]["cells"][3].endswith("；已从网址 http://taken.org/path?q=1 中取出域名"),
          "the URL's row: " + rows["taken.org"]["cells"][3])
    check("已从电子邮件地址 mailto-user@taken.net 中取出域名" in rows["taken.net"]["cells"][3],
          "the e-mail's row: " + rows["taken.net"]["cells"][3])


def test_phone_cards(world):
    """At 390 × 844 each result is a card with the whole name and verdict; a tap shows the
    details; every control is at least 44 px high."""
    page = Page(world)
    page.open()
    page.size(390, 844)
    try:
        page.set_suffixes(["com", "cn"])
        long_label = "averyveryverylongdomainlabelforphones"
        page.set_names("taken freebie " + long_label)
        page.el("start").click()
        page.wait_done(6)
        cards = page.driver.execute_script("""
            return [...document.querySelectorAll('#rows .row')].map(row => {
                const box = row.getBoundingClientRect();
                const part = sel => {
                    const e = row.querySelector(sel), r = e.getBoundingClientRect();
                    return {text: e.textContent, left: r.left, right: r.right, top: r.top,
                            cut: e.scrollWidth > e.clientWidth + 1, shown: r.height > 0};
                };
                return {left: box.left, right: box.right, name: part('.unicode'),
                        verdict: part('.verdict'), registrar: part('.registrar')};
            });""")
        equal(len(cards), 6, "cards")
        for card in cards:
            name = card["name"]
            check(not name["cut"] and name["right"] <= card["right"] + 0.5,
                  "name cut: %r" % name)
            check(not card["verdict"]["cut"] and card["verdict"]["top"] > name["top"],
                  "verdict on the second line: %r" % card)
            check(card["right"] <= 390, "card wider than the screen: %r" % card)
            check(not card["registrar"]["shown"], "details shown before a tap")
        check(any(c["name"]["text"] == long_label + ".cn" for c in cards), "the long name whole")
        page.shot("cards-390x844")
        taken = page.driver.find_element(By.XPATH, "//*[@id='rows']//span[text()='taken.com']")
        taken.click()
        registrar = page.driver.execute_script("""
            const row = [...document.querySelectorAll('#rows .row')]
                .find(r => r.firstChild.textContent === 'taken.com');
            const e = row.querySelector('.registrar');
            return [e.getBoundingClientRect().height, e.textContent];""")
        check(registrar[0] > 0 and registrar[1] == "Example Registrar",
              "registrar after a tap: %r" % registrar)
        page.shot("card-open-390x844")
        small = page.driver.execute_script("""
            return [...document.querySelectorAll(
                    '#ask button, #ask input, #ask select, #run button, #run select, #run input')]
                .filter(e => e.getClientRects().length > 0)
                .map(e => {
                    const target = e.closest('label') || e;
                    return [e.id || e.value || e.textContent,
                            target.getBoundingClientRect().height];
                })
                .filter(([, height]) => height < 44);""")
        equal(small, [], "touch targets under 44 px")
    finally:
        page.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_ten_thousand_names(world):
    """10 000 names over a bulk limit of 4 000: three requests one after another, every answer
    counted and in a row, at 1280 × 800 and 390 × 844."""
    total = 10000
    overrides = os.path.join(world.folder, "ten-thousand.txt")
    with open(overrides, "w") as out:
        for i in range(total):
            out.write("bulk%05d.com %s\n" % (i, "registered" if i % 10 == 0 else "free"))
    daemon = Daemon(world.args.daemon, world.daemon_args() + [
        "--overrides", overrides, "--bulk-max", "4000"], world.folder)
    try:
        page = Page(world)
        page.open("http://127.0.0.1:%d" % daemon.port)
        page.size(1280, 800)
        page.set_names("\n".join("bulk%05d" % i for i in range(total)))
        # A long input is counted once the typing pauses, a moment after it was set.
        expected = "共 10000 个域名，将分 3 批依次发送"
        wait_for("the count", lambda: page.text("count") == expected, limit=5)
        equal(page.text("count"), expected, "count")
        before = time.monotonic()
        page.el("start").click()
        page.wait_done(total, limit=120)
        equal(page.check_fetches(), 3, "check requests")
        equal(world.registries.asked(before), [], "registry requests")
        equal((page.text("n-registered"), page.text("n-free")), ("1000", "9000"), "tally")
        equal(page.driver.execute_script("return document.querySelectorAll('#rows .row').length"),
              total, "rows")
        page.shot("ten-thousand-1280x800")
        page.size(390, 844)
        page.driver.execute_script("document.getElementById('results').scrollIntoView()")
        page.shot("ten-thousand-390x844")
        page.el("grid-view").click()
        cells = page.driver.execute_script("return document.querySelectorAll('#grid td').length")
        equal(cells, 2000, "grid cells (the first 2000 labels × one suffix)")
        page.el("grid-view").click()
    finally:
        page.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        daemon.stop()


def take_screenshot(world, path):
    """The page after a check of a few names, as a person would use it."""
    page = Page(world)
    page.open()
    page.set_suffixes(["com", "net", "cn"])
    page.set_names("quorvel vorlida 中文 redeem\nreserved.cn broken.com")
    page.el("start").click()
    page.wait_done(14)
    page.driver.find_element(By.CSS_SELECTOR, "#results [data-key=verdict]").click()
    page.driver.set_window_size(1200, 1100)
    page.driver.save_screenshot(path)
    page.driver.set_window_size(1200, 860)
    # And on a phone, with one card opened.
    page.size(390, 844)
    try:
        page.driver.execute_script("document.getElementById('run').scrollIntoView()")
        page.driver.find_element(By.XPATH, "//*[@id='rows']//span[text()='quorvel.com']").click()
        page.driver.save_screenshot(re.sub(r"(\.png)?$", "-phone.png", path, count=1))
    finally:
        page.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


TESTS = [
    test_served_files,
    test_check_shows_answers,
    test_further_suffixes,
    test_sort_filter_retry,
    test_export_and_copy,
    test_page_limit,
    test_large_run_stays_responsive,
    test_stop,
    test_codes_in_chinese,
    test_wait_lines,
    test_suffix_groups,
    test_reload_keeps_work,
    test_resume_after_stop,
    test_dropped_service_keeps_rows,
    test_dedup_spellings,
    test_phone_cards,
    test_ten_thousand_names,
    test_other_origins_refused,
    test_registry_wait_is_shown,
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the domainreg-checkd executable")
    parser.add_argument("--web-dir", required=True, help="the page's source folder")
    parser.add_argument("--screenshot", help="then save a picture of the page with answers here")
    parser.add_argument("--artefacts", help="keep screenshots of the tests in this folder")
    parser.add_argument("-k", dest="only", help="run only the tests whose name holds this")
    args = parser.parse_args()
    args.daemon = os.path.abspath(args.daemon)
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)
    if args.artefacts:
        args.artefacts = os.path.abspath(args.artefacts)

    folder = tempfile.mkdtemp(prefix="pagetest-")
    world = None
    passed = failed = 0
    try:
        world = World(args, folder)
        for test in TESTS:
            if args.only and args.only not in test.__name__:
                continue
            began = time.monotonic()
            try:
                test(world)
                passed += 1
                print("ok   %s (%.1f s)" % (test.__name__, time.monotonic() - began), flush=True)
            except Exception as error:  # a failed test never stops the others
                failed += 1
                print("FAIL %s: %s" % (test.__name__, error), flush=True)
                if not isinstance(error, AssertionError):
                    traceback.print_exc()
        if args.screenshot:
            take_screenshot(world, args.screenshot)
    except Exception:
        traceback.print_exc()
        failed += 1
    finally:
        if world is not None:
            world.close()
            if failed:
                print("daemon log (last 20 lines):\n  " + "\n  ".join(world.daemon.log()[-20:])
                      if world.daemon else "")
        shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
