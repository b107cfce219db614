"""End-to-end test of the CGI program `counter` behind Apache 2.4, laid out by
scripts/serve-apache.sh: the pages, a change and a skin upload with the proof, no file of the
program's folder ever handed out, no page (and so no proof) for another host name, and, run as
root (Apache then answers as www-data), no way in for another local user. Every wait is bounded.
Usage: e2e_apache.py COUNTER_BINARY REPO_ROOT
"""
import http.client
import os
import pwd
import re
import stat
import subprocess
import sys
import tempfile
import unittest

from e2e_support import TIMEOUT, Server, ServerTestCase, fetch, free_port
from skin_files import skin_file

COUNTER, REPO = sys.argv[1:3]
HOME_PAGE = b"This is the home page of the site whose visits Kestrow counts."
PROOF = re.compile(rb"<input name=proof type=hidden value=([0-9A-F]{32})>")


class ApacheServer(Server):
    """Apache serving a fresh copy of the program on a free port."""

    def __init__(self, program, repo, prefix):
        self.runtime = tempfile.mkdtemp(prefix=prefix)
        self.port = free_port()
        self.start([os.path.join(repo, "scripts", "serve-apache.sh"), program, self.runtime, str(self.port)])

    def cgi_log(self):
        path = os.path.join(self.runtime, "logs", "error.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as log:
            return log.read()


def raw_request(port, method, path, host=None, body=None):
    """(status, body bytes) of a request sent with Path exactly as given (no normalising), and
    Host as given (None: the address served)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host != "":
            connection.putheader("Host", host if host is not None else "127.0.0.1:%d" % port)
        if body is not None:
            connection.putheader("Content-Type", "application/x-www-form-urlencoded")
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


class CounterBehindApache(ServerTestCase):
    program, repo, runtime_prefix = COUNTER, REPO, "kestrow-apache-"

    @classmethod
    def setUpClass(cls):
        cls.server = ApacheServer(cls.program, cls.repo, cls.runtime_prefix)

    def folder(self, name):
        return os.path.join(self.server.runtime, "cgi-bin", name)

    def page(self, query):
        status, headers, body = fetch(self.server.base + "?" + query)
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers["Content-Type"], "text/html; charset=UTF-8")
        return body.decode("utf-8", "replace")

    def test_1_pages_and_the_home_page(self):
        about = self.page("page=admin")
        self.assertTrue(about.startswith("<html><head><title>Kestrow Web Access - Your Site</title>"), about[:200])
        self.assertIn('<a href="/default.htm" target=', about)
        for query in ("page=browse&col=20", "page=bradv", "page=brdate&seltype=1", "page=brref", "page=edit",
                      "page=editip", "page=editskip", "page=editinterval", "page=editurl", "page=editsname",
                      "page=editskins"):
            self.assertTrue(self.page(query).endswith("</html>"), query)
        for path in ("/default.htm", "/"):
            status, headers, home = fetch("http://127.0.0.1:%d%s" % (self.server.port, path))
            self.assertEqual((status, headers["Content-Type"]), (200, "text/html"), path)
            self.assertIn(HOME_PAGE, home)

    def test_2_a_change_and_an_upload_with_the_proof(self):
        self.assertIn("Refused: this change does not carry the proof", self.page("page=editsname&ed=Unproved"))
        self.assertIn("Site name changed to: <b><font color=navy>Behind Apache</font></b>",
                      self.page(self.server.change("page=editsname&ed=Behind+Apache")))
        self.assertIn("Kestrow Web Access - Behind Apache", self.page("page=browse"))
        with tempfile.NamedTemporaryFile(suffix=".skn") as skin:
            skin.write(skin_file())
            skin.flush()
            upload = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "-F", "file1=@" + skin.name,
                                     self.server.base + "?proof=" + self.server.proof()],
                                    capture_output=True, check=True, timeout=TIMEOUT + 5).stdout
        self.assertIn(b"Skin added succesfully!", upload)
        self.assertIn('Skin # 1<img src="/cgi-bin/counter?skin=1">', self.page("page=editskins"))
        status, headers, picture = fetch(self.server.base + "?skin=1")
        # Apache writes the program's "image/GIF" in lower case.
        self.assertEqual((status, headers["Content-Type"].lower(), picture[:6]), (200, "image/gif", b"GIF87a"))

    def test_3_no_file_of_the_folder_is_ever_handed_out(self):
        self.page("page=editsname")  # the key exists from here on
        secrets = {}
        for name in ("counter", "counter.ostra", "counter.ostra-key", "counter.ostra-journal"):
            with open(self.folder(name), "rb") as kept:
                secrets[name] = kept.read(64)
        self.assertTrue(secrets["counter"].startswith(b"\x7fELF"))
        self.assertRegex(secrets["counter.ostra-key"], rb"^[0-9A-F]{32}$")
        names = ["counter.ostra", "counter.ostra-key", "counter.ostra-journal", "counter", "apache2.conf",
                 "logs/error.log", "COUNTER.OSTRA-KEY"]
        paths = []
        for name in names:
            for folder in ("/cgi-bin/", "/", "/cgi-bin//", "/cgi-bin/./", "/cgi-bin/counter/../",
                           "/htdocs/../cgi-bin/", "/../cgi-bin/", "/%2e%2e/cgi-bin/", "/cgi-bin/%2e/",
                           "/default.htm/../cgi-bin/", "/CGI-BIN/", "/cgi-bin/counter%2f..%2f"):
                paths.append(folder + name)
            for tail in ("/", ".", "%00", "~", "?x=1", "%20", "::$DATA", ";x"):
                paths.append("/cgi-bin/" + name + tail)
        paths += ["/cgi-bin/%63ounter.ostra-key", "/cgi-bin/counter%2eostra-key", "/cgi-bin/counter.ostra%2dkey",
                  "/cgi-bin", "/cgi-bin/", "/cgi-bin/counter/counter.ostra-key", "/cgi-bin/counter?page=admin"]
        for method in ("GET", "POST", "HEAD"):
            for path in paths:
                try:
                    status, body = raw_request(self.server.port, method, path, body=b"page=admin" if method == "POST"
                                               else None)
                except Exception as e:
                    raise AssertionError("%s %s: %s" % (method, path, e))
                for name, start in secrets.items():
                    self.assertNotIn(start[:32], body, "%s %s handed out %s" % (method, path, name))
                    self.assertNotIn(b"\x7fELF", body, "%s %s" % (method, path))
                if status == 200:
                    self.assertTrue(method == "HEAD" or body.startswith(b"<html>") or body.startswith(b"<center>"),
                                    "%s %s: %r" % (method, path, body[:80]))

    def test_4_another_host_name_gets_no_page_and_no_proof(self):
        port = self.server.port
        status, body = raw_request(port, "GET", "/cgi-bin/counter?page=editsname", "localhost:%d" % port)
        self.assertEqual(status, 200)
        self.assertRegex(body, PROOF)
        for host in ("rebound.example:%d" % port, "rebound.example", "127.0.0.1.rebound.example:%d" % port,
                     "localhost.rebound.example", "[::1]:%d" % port, ""):
            for path in ("/cgi-bin/counter?page=editsname", "/cgi-bin/counter?page=editskins&ed=addpg", "/"):
                status, body = raw_request(port, "GET", path, host)
                self.assertIn(status, (400, 403), "%r %s" % (host, path))
                self.assertNotRegex(body, PROOF, host)
                self.assertNotIn(HOME_PAGE, body, host)

    def test_5_other_local_users_cannot_read_or_lock_the_files(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: Apache then answers as www-data")
        self.page("page=editsname")
        folder = os.path.dirname(self.folder("counter"))
        info = os.stat(folder)
        self.assertEqual((pwd.getpwuid(info.st_uid).pw_name, stat.S_IMODE(info.st_mode)), ("www-data", 0o700))
        for name in ("counter.ostra", "counter.ostra-key", "counter.ostra-journal"):
            info = os.stat(self.folder(name))
            self.assertEqual((pwd.getpwuid(info.st_uid).pw_name, stat.S_IMODE(info.st_mode)), ("www-data", 0o600),
                             name)
            for command in (["cat", self.folder(name)], ["flock", "-n", self.folder(name), "true"]):
                tried = subprocess.run(["runuser", "-u", "nobody", "--"] + command, capture_output=True,
                                       timeout=TIMEOUT)
                self.assertNotEqual(tried.returncode, 0, command)
                self.assertIn(b"Permission denied", tried.stderr, command)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
