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

    def __init__(self, executable, arguments, folder):
        self.lines = []
        self._lock = threading.Lock()
        self._listening = threading.Event()
        self.port = 0
        self.process = subprocess.Popen(
            [executable, "--listen", "127.0.0.1:0", *arguments], cwd=folder,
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

    def open(self, base=None):
        self.driver.get((base or self.world.base) + "/")
        wait_for("the page's script", lambda: self.driver.execute_script(
            "return document.getElementById('count') && "
            "document.getElementById('count').textContent.startsWith('共')"))
        # Wait for the suffix list, so that the bulk limit is the service's.
        wait_for("the suffix list", lambda: self.driver.execute_script(
            "return document.querySelectorAll('#known-suffixes option').length > 0"))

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
        pki = make_pki(folder)
        self.registries = Registries(pki)
        rdap = "https://127.0.0.1:%d/rdap/" % self.registries.rdap.server_address[1]
        bootstrap = {"version": "1.0", "publication": "2026-01-01T00:00:00Z", "services": [
            [["com", "net", "org", "info", "biz", "tv", "cc", "name", "xyz"], [rdap]]]}
        bootstrap_file = os.path.join(folder, "dns.json")
        with open(bootstrap_file, "w") as out:
            json.dump(bootstrap, out)
        self.daemon = Daemon(args.daemon, [
            "--rdap-bootstrap", bootstrap_file, "--cacert", pki["ca.pem"],
            "--whois", "cn=127.0.0.1:%d" % self.registries.whois.server_address[1],
            "--per-registry", str(PER_REGISTRY), "--lookup-timeout", "5",
            "--ttl-free", "0", "--ttl-registered", "0"], folder)
        self.base = "http://127.0.0.1:%d" % self.daemon.port
        self.other = OtherOrigin(folder)
        self.browser = Browser(folder)

    def close(self):
        for part in (self.browser, self.daemon, self.other, self.registries):
            if part is None:
                continue
            try:
                part.quit() if part is self.browser else part.stop()
            except Exception:  # stop the rest all the same
                traceback.print_exc()


# ---- The tests ----

def test_served_files(world):
    """Each path serves its file's exact bytes, with its type and the security headers."""
    files = {"/": ("index.html", "text/html; charset=utf-8"),
             "/page.css": ("page.css", "text/css; charset=utf-8"),
             "/page.js": ("page.js", "text/javascript; charset=utf-8")}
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
    equal(taken["cells"][3], "client transfer prohibited", "taken.com status")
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
    check(rows["broken.com"]["cells"][3] != "", "broken.com says why it is unknown")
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

    page.el("only-free").click()
    shown = [row["cells"][0] for row in page.rows()]
    equal(shown, ["zeta.com", "mid.com", "alpha.com"], "rows shown with only free, in order")
    page.el("only-free").click()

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
    equal(lines[1], "formula.com,formula.com,已注册,2027-05-02,active,"
          "\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")\",,RDAP",
          "the formula row: prefixed and quoted")
    equal(lines[2], "freebie.com,freebie.com,未被注册,,,,,RDAP", "the free row")
    equal(lines[3], 'quoted.com,quoted.com,已注册,2027-05-02,active,'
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


def test_bulk_limit(world):
    """Over the service's bulk limit the page says so and sends nothing."""
    page = Page(world)
    page.open()
    limit = json.load(urllib.request.urlopen(world.base + "/v1/suffixes", timeout=10))["bulk_max"]
    page.set_names("\n".join("many%d" % i for i in range(limit + 1)))
    count = page.text("count")
    check(count.startswith("共 %d 个域名" % (limit + 1)) and str(limit) in count[8:]
          and "超过" in count, "count over the limit: " + count)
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
    wait_for("the wait to be said", lambda: page.text("message").startswith("正在等待 127.0.0.1，约 "),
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


TESTS = [
    test_served_files,
    test_check_shows_answers,
    test_further_suffixes,
    test_sort_filter_retry,
    test_export_and_copy,
    test_bulk_limit,
    test_large_run_stays_responsive,
    test_stop,
    test_other_origins_refused,
    test_registry_wait_is_shown,
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the domainreg-checkd executable")
    parser.add_argument("--web-dir", required=True, help="the page's source folder")
    parser.add_argument("--screenshot", help="then save a picture of the page with answers here")
    parser.add_argument("-k", dest="only", help="run only the tests whose name holds this")
    args = parser.parse_args()
    args.daemon = os.path.abspath(args.daemon)
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)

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
