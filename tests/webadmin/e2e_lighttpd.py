"""End-to-end test of the CGI program `counter` behind lighttpd, laid out by scripts/serve.sh.

Starts lighttpd on a free loopback port, drives the pages over HTTP (and, when they are
installed, in headless Chromium and Firefox ESR), and stops lighttpd again. Every wait is bounded.
Usage: e2e_lighttpd.py COUNTER_BINARY REPO_ROOT ARTIFACT_DIR
"""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from e2e_support import CHROMIUM, FIREFOX, TIMEOUT, Chromium, Firefox, ServerTestCase, chromium_command, fetch

COUNTER, REPO, ARTIFACTS = sys.argv[1:4]
UNAVAILABLE = "Counter base is unavaliable, please try again in few second.<br>"


def get(url):
    """(status, headers, body text) of a GET."""
    status, headers, body = fetch(url)
    return status, headers, body.decode("utf-8", "replace")


def run_direct(runtime, query):
    """Runs the program in the runtime folder as a web server would, without one."""
    env = {"PATH": "/usr/bin:/bin", "SERVER_PROTOCOL": "HTTP/1.1", "REQUEST_METHOD": "GET",
           "SCRIPT_NAME": "/cgi-bin/counter", "QUERY_STRING": query}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    program = os.path.join(runtime, "cgi-bin", "counter")
    result = subprocess.run([program], env=env, cwd=os.path.dirname(program), capture_output=True,
                            timeout=TIMEOUT, check=True)
    return result.stdout


class CounterBehindLighttpd(ServerTestCase):
    program, repo, runtime_prefix = COUNTER, REPO, "kestrow-e2e-"

    def page(self, query):
        status, headers, body = get(self.server.base + ("?" + self.server.change(query) if query else ""))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/html; charset=UTF-8")
        self.assertEqual(int(headers["Content-Length"]), len(body.encode("utf-8")))
        return body

    def test_1_about_page_and_database(self):
        body = self.page("")
        self.assertTrue(body.startswith("<html><head><title>Kestrow Web Access - Your Site</title>"), body[:200])
        self.assertTrue(body.endswith("</body></html>"))
        self.assertTrue(os.path.exists(self.server.database))
        # The program run directly gives the same page, with exactly these header lines.
        raw = run_direct(self.server.runtime, "page=admin")
        head, _, direct = raw.partition(b"\r\n\r\n")
        self.assertEqual(head, b"Status: 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: %d\r\n"
                         b"X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
                         b"Referrer-Policy: same-origin\r\nCross-Origin-Opener-Policy: same-origin\r\n"
                         b"Cache-Control: no-store\r\nContent:" % len(direct))
        self.assertEqual(direct.decode(), body)
        # The home link of a new database leads to the home page the runtime folder was laid out with.
        self.assertIn('<a href="/default.htm" target=', body)
        for path in ("/default.htm", "/"):
            status, headers, home = get("http://127.0.0.1:%d%s" % (self.server.port, path))
            self.assertEqual((status, headers["Content-Type"]), (200, "text/html"), path)
            self.assertIn("This is the home page of the site whose visits Kestrow counts.", home)

    def test_2_unknown_and_failing_requests(self):
        body = self.page("page=Admin")
        self.assertTrue(body.startswith("<center><br><br><font color=black><b>Unknown request!!!</b></font>"))
        self.assertNotIn("<title>", body)
        status, _, body = get(self.server.base + "?page=browse&col=x")
        self.assertEqual(status, 500)
        self.assertIn("Exception: EConvertError<br>", body)
        self.assertIn("Message: &#39;x&#39; is not a valid integer value<br></html>", body)
        # A request for another name is refused: a rebound name would make its page the program's
        # own origin.
        for host, status in (("localhost:%d" % self.server.port, 200), ("rebound.example:%d" % self.server.port, 403),
                             ("127.0.0.1", 403)):
            request = urllib.request.Request(self.server.base + "?page=edit", headers={"Host": host})
            try:
                with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
                    self.assertEqual(answer.status, status, host)
            except urllib.error.HTTPError as error:
                self.assertEqual(error.code, status, host)

    def test_3_busy_database(self):
        self.page("")
        with open(self.server.database, "rb+") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for page in ("browse", "bradv", "brref", "brdate&type=lmd", "editip"):
                body = self.page("page=" + page)
                self.assertTrue(body.endswith(UNAVAILABLE + '<a href="/cgi-bin/counter?page=admin">'
                                              "Enter into admin interface</a></body></html>"), body[-300:])
            self.assertIn("Edit Skip - address", self.page("page=edit"))
        self.assertIn("Basic information:", self.page("page=browse"))

    def test_4_settings_show_on_the_pages(self):
        self.assertIn("<br>Site name changed to: <b><font color=navy>My Site</font></b>",
                      self.page("page=editsname&ed=My+Site"))
        self.assertTrue(self.page("page=browse").startswith("<html><head><title>Kestrow Web Access - My Site</title>"))
        bad = self.page("page=editinterval&ed=abc")
        self.assertIn("<font color=black>Error!!! Interval <b><font color=navy>not</font></b> changed!!! "
                      "Current Value is: 720</font>", bad)
        browse = self.page("page=browse")
        self.assertIn("720 min (12 hours-0 minutes)", browse)
        self.page("page=editip&ed=add&val=192.0.2.7")
        self.page("page=editskip&ed=add&val=192.0.2.99")
        browse = self.page("page=browse")
        self.assertIn("<td><font color=black>192.0.2.7</font>", browse)
        self.assertIn("<tr>\r\n<td><font color=black>192.0.2.99</font>", browse)
        self.assertIn('<option value="192.0.2.7">192.0.2.7</option>', self.page("page=editip"))
        self.assertNotIn("192.0.2.7</option>", self.page("page=editip&ed=del&val=192.0.2.7"))
        self.page("page=bradv&ed=add&val=index.html")
        nodes = self.page("page=bradv")
        self.assertIn("<td><font color=black>index.html</font>", nodes)
        self.assertIn('<option value="index.html">index.html</option>', self.page("page=brdate&seltype=1"))
        calendar = self.page("page=brdate&type=lmd&nodes=all&nname=")
        self.assertIn("<td><font color=black>index.html</font></td>", calendar)
        self.assertIn("Hosts(all site)", calendar)
        self.assertIn("<b>Referer list:</b>", self.page("page=brref"))
        self.assertIn("HomePageURL changed to: <b>http://example.org/</b>",
                      self.page("page=editurl&ed=" + urllib.parse.quote("http://example.org/")))

    def test_5_chromium(self):
        if not os.path.exists(CHROMIUM):
            self.skipTest("no Chromium")
        marker = "<script>document.documentElement.setAttribute('data-pwned','1')</script>"
        self.page("page=editsname&ed=" + urllib.parse.quote(marker))
        self.page("page=bradv&ed=add&val=" + urllib.parse.quote(marker))
        self.page("page=editip&ed=add&val=192.0.2.1")
        pages = ["", "page=admin", "page=browse&col=20", "page=bradv", "page=brdate&seltype=1",
                 "page=brdate&type=lmd&nodes=all&nname=", "page=brdate&type=lwd", "page=brdate&type=cus&mon=JAN&year=2005",
                 "page=brref", "page=edit", "page=editip", "page=editskip", "page=editinterval", "page=editurl",
                 "page=editsname"]
        for query in pages:
            dom = chromium(["--dump-dom"], self.server.base + "?" + query)
            self.assertIn("</html>", dom, query)
            self.assertNotIn('data-pwned="1"', dom, query)
            self.assertNotIn("<script>document", dom, query)
        dom = chromium(["--dump-dom"], self.server.base + "?page=bradv")
        self.assertIn("&lt;script&gt;document.documentElement", dom)
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "browse.png")
        if os.path.exists(shot):
            os.remove(shot)
        chromium(["--screenshot=" + shot, "--window-size=1280,2400"], self.server.base + "?page=browse&col=20")
        self.assertTrue(os.path.exists(shot))
        with open(shot, "rb") as picture:
            self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")

    def test_6_changes_from_another_site_in_chromium(self):
        if not os.path.exists(CHROMIUM):
            self.skipTest("no Chromium")
        htdocs = os.path.join(self.server.runtime, "htdocs")
        own = "http://127.0.0.1:%d" % self.server.port
        self.page("page=editsname&ed=Owner+Site")
        # Another site (another host name of this machine) that changes the settings behind the
        # owner's back, then sends the browser to a change outright.
        with open(os.path.join(htdocs, "attack.html"), "w") as page:
            page.write('<html><body><img src="%s/cgi-bin/counter?page=editsname&ed=Pwned">'
                       '<img src="%s/cgi-bin/counter?page=bradv&ed=add&val=pwned.html">'
                       '<script>window.onload = function () { location ='
                       ' "%s/cgi-bin/counter?page=editurl&ed=http://evil.example/"; };</script>'
                       '</body></html>' % (own, own, own))
        dom = chromium(["--dump-dom", "--virtual-time-budget=5000"],
                       "http://localhost:%d/attack.html" % self.server.port)
        self.assertIn("Refused: this change was asked for by another web site.", dom)
        self.assertIn("Current value of Site name is: <b><font color=navy>Owner Site</font></b>",
                      self.page("page=editsname"))
        self.assertNotIn("pwned.html", self.page("page=bradv"))
        self.assertNotIn("evil.example", self.page("page=editurl"))
        # A script URL typed into the settings is refused, and no page links to one.
        dom = chromium(["--dump-dom"], self.server.base + "?" + self.server.change(
            "page=editurl&ed=" + urllib.parse.quote(" JavaScript:alert(document.domain)")))
        self.assertIn("Not stored: the home page URL must begin with http: or https:", dom)
        self.assertNotIn('href="javascript', dom.lower().replace(" ", ""))

    def test_7_names_typed_in_chromium_come_back_as_typed(self):
        if not os.path.exists(CHROMIUM):
            self.skipTest("no Chromium")
        name, node = "Łódź Bäckerei 日本", "/новости.html"
        with Chromium() as browser:
            browser.open(self.server.base + "?page=editsname")
            type_and_send(browser, "input[name=ed]", name)
            browser.open(self.server.base + "?page=editsname")
            self.assertEqual(browser.evaluate("document.title"), "Kestrow Web Access - " + name)
            self.assertEqual(browser.evaluate("document.querySelector('input[name=ed]').value"), name)
            self.assertEqual(browser.evaluate("document.characterSet"), "UTF-8")
            browser.open(self.server.base + "?page=bradv")
            type_and_send(browser, "form[name=form1] input[name=val]", node)
            browser.open(self.server.base + "?page=bradv")
            self.assertIn(node, browser.evaluate("document.body.innerText"))
            self.assertIn(node, browser.evaluate("Array.from(document.querySelectorAll('option')).map(o => o.value)"))
        self.assertIn("<title>Kestrow Web Access - %s</title>" % name, self.page("page=browse"))
        self.assertIn("<td><font color=black>%s</font>" % node, self.page("page=bradv"))
        # A script's name sent in UTF-8 (the README's curl way) shows as sent.
        self.page("page=editsname&ed=" + urllib.parse.quote("Café"))
        self.assertIn("<title>Kestrow Web Access - Café</title>", self.page("page=browse"))


    def test_8_names_in_firefox(self):
        """Firefox ESR: a name typed in comes back as typed; names an older deployment stored in
        windows-1252 show in that code page and go with the delete form; another site's images,
        forms and navigations change nothing, the skin editor's "addpg" on other pages included."""
        if not os.path.exists(FIREFOX):
            self.skipTest("no Firefox")
        name = "Łódź Bäckerei 日本"
        for query in ("page=bradv&ed=add&val=Caf%E9", "page=bradv&ed=add&val=%80uro",
                      "page=editskip&ed=add&val=Caf%E9"):
            self.page(query)  # the bytes a form of a page without a character set sent
        own = self.server.base
        changes = ["page=editsname&ed=addpg", "page=editurl&ed=addpg", "page=editinterval&ed=addpg",
                   "page=editsname&ed=Pwned", "page=bradv&ed=add&val=pwned.html", "page=bradv&ed=del&val=Caf%C3%A9",
                   "page=editskip&ed=del&val=Caf%C3%A9", "page=editip&ed=add&val=10.66.0.1",
                   "page=editskins&ed=delpg&val=0"]
        with open(os.path.join(self.server.runtime, "htdocs", "attack.html"), "w") as page:
            page.write('<html><body>%s<form id=f action="%s" target=frame><input name=page value=editurl>'
                       '<input name=ed value=addpg></form><iframe name=frame></iframe><script>'
                       'window.onload = function () { document.getElementById("f").submit(); setTimeout(function () {'
                       ' location = "%s?page=editsname&ed=addpg"; }, 1000); };</script></body></html>'
                       % ("".join('<img src="%s?%s"><img referrerpolicy="no-referrer" src="%s?%s">'
                                  % (own, change, own, change) for change in changes), own, own))
        with Firefox() as browser:
            browser.open(own + "?page=editsname")
            browser.type_and_send("input[name=ed]", name)
            self.assertIn("Site name changed to: " + name, browser.evaluate("document.body.innerText"))
            browser.open(own + "?page=editsname")
            self.assertEqual(browser.evaluate("document.characterSet"), "UTF-8")
            self.assertEqual(browser.evaluate("document.title"), "Kestrow Web Access - " + name)
            self.assertEqual(browser.evaluate("document.querySelector('input[name=ed]').value"), name)

            browser.open(own + "?page=bradv")
            options = "Array.from(document.querySelectorAll('select[name=val] option')).map(o => o.value)"
            self.assertLessEqual({"Café", "€uro"}, set(browser.evaluate(options)))
            self.assertNotIn("\ufffd", browser.evaluate("document.body.innerText"))
            browser.evaluate("document.querySelector('select[name=val]').value = '€uro'")
            browser.submit("select[name=val]")
            self.assertNotIn("€uro", browser.evaluate(options))
            self.assertIn("Café", browser.evaluate(options))
            browser.open(own + "?page=editskip")
            browser.evaluate("document.querySelector('select[name=val]').value = 'Café'")
            browser.submit("select[name=val]")
            self.assertNotIn("Café", browser.evaluate(options))

            before = [self.page(query) for query in ("page=editsname", "page=editurl", "page=editinterval",
                                                     "page=bradv", "page=editskip", "page=editip", "page=editskins")]
            browser.open("http://localhost:%d/attack.html" % self.server.port)
            browser.wait_for("location.host == '127.0.0.1:%d' && document.readyState == 'complete'"
                             % self.server.port)
            self.assertIn("Refused: this change was asked for by another web site.",
                          browser.evaluate("document.body.innerText"))
        after = [self.page(query) for query in ("page=editsname", "page=editurl", "page=editinterval",
                                                "page=bradv", "page=editskip", "page=editip", "page=editskins")]
        self.assertEqual(after, before)
        self.assertIn("<title>Kestrow Web Access - %s</title>" % name, after[0])


def type_and_send(browser, selector, text):
    """Types Text into the empty field Selector as a user would, sends its form with its submit
    button and waits for the answer."""
    before = browser.evaluate("location.href")
    browser.evaluate("var f = document.querySelector('%s'); f.value = ''; f.focus(); true" % selector)
    browser.call("Input.insertText", {"text": text})
    browser.evaluate("document.querySelector('%s').form.querySelector('input[type=submit]').click(); true" % selector)
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            if browser.evaluate("location.href") != before and browser.evaluate("document.readyState") == "complete":
                return
        except RuntimeError:
            pass  # the page is being replaced
        time.sleep(0.1)
    raise TimeoutError("no answer to the form of " + selector)


def chromium(options, url):
    profile = tempfile.mkdtemp(prefix="kestrow-chromium-")
    process = subprocess.Popen(
        chromium_command(profile) + options + [url],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        out, _ = process.communicate(timeout=90)
        return out.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    finally:
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
