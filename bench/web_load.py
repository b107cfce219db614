"""Many clients at once against `counter` behind lighttpd (scripts/serve.sh, 127.0.0.1 only), and
the skin previews of one page in headless Chromium.

load: CLIENTS threads (16) for SECONDS (60), each in a bounded loop of pages and changes: the
settings page, the basic information page, the referrer page, and a change that adds a site page
of a name of its own (page=bradv&ed=add). Reports the answers by kind (done, "unavaliable", other)
and the share of "unavaliable" among all answers and among changes; then checks the database
through the pages: every change answered done is there, none answered otherwise is.

previews: a database with SKINS skins (6) and the skin editor page in Chromium, RUNS times (5):
for each load, how long after the page's own answer the last preview had arrived (resource timing).

Usage: /usr/bin/python3 bench/web_load.py COUNTER_BINARY [load|previews|both] [CLIENTS] [SECONDS]
"""
import os
import re
import statistics
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "webadmin"))

from e2e_support import Chromium, Server, fetch  # noqa: E402
from skin_files import skin_file  # noqa: E402

UNAVAILABLE = b"Counter base is unavaliable"
SKINS = 6
RUNS = 5


def load(server, clients, seconds):
    proof = server.proof()
    base = server.base
    reads = ["?page=editsname", "?page=browse&col=20", "?page=brref"]
    lock = threading.Lock()
    counts = {"done": 0, "unavailable": 0, "other": 0}
    change_counts = {"done": 0, "unavailable": 0, "other": 0}
    done_names, refused_names = set(), set()
    stop_at = time.monotonic() + seconds

    def client(number):
        n = 0
        while time.monotonic() < stop_at and n < 100000:
            n += 1
            if n % 2:
                status, _, body = fetch(base + reads[n % len(reads)])
                kind = "done" if status == 200 and UNAVAILABLE not in body else (
                    "unavailable" if UNAVAILABLE in body else "other")
                with lock:
                    counts[kind] += 1
                continue
            name = "/load/%d-%d.html" % (number, n)
            status, _, body = fetch(base + "?page=bradv&ed=add&val=" + urllib.parse.quote(name) + "&proof=" + proof)
            listed = ("<td><font color=black>%s</font>" % name).encode()
            kind = "done" if status == 200 and listed in body else (
                "unavailable" if UNAVAILABLE in body else "other")
            with lock:
                counts[kind] += 1
                change_counts[kind] += 1
                (done_names if kind == "done" else refused_names).add(name)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - started
    _, _, body = fetch(base + "?page=bradv")
    stored = set(name.decode() for name in re.findall(rb"<td><font color=black>(/load/[^<]*)</font>", body))
    total = sum(counts.values())
    changes = sum(change_counts.values())
    print("%d clients, %.1f s: %d answers (%.0f/s): %s" % (clients, elapsed, total, total / elapsed, counts))
    print("  changes %d: %s" % (changes, change_counts))
    print("  unavaliable: %.2f%% of all answers, %.2f%% of changes"
          % (100.0 * counts["unavailable"] / max(total, 1), 100.0 * change_counts["unavailable"] / max(changes, 1)))
    print("  done but missing: %d; not done but stored: %d"
          % (len(done_names - stored), len(refused_names & stored)))
    return not (done_names - stored) and not (refused_names & stored)


def previews(server):
    path = os.path.join(server.runtime, "skin.skn")
    with open(path, "wb") as out:
        out.write(skin_file())
    import subprocess
    for _ in range(SKINS - 1):
        subprocess.run(["curl", "-sS", "--max-time", "30", "-F", "file1=@" + path,
                        server.base + "?proof=" + server.proof()], capture_output=True, check=True, timeout=40)
    script = ("(() => { const nav = performance.getEntriesByType('navigation')[0];"
              " const imgs = performance.getEntriesByType('resource').filter(e => e.name.includes('?skin='));"
              " return [nav.responseEnd, imgs.length, Math.max(...imgs.map(e => e.responseEnd))]; })()")
    lags = []
    with Chromium() as browser:
        for _ in range(RUNS):
            browser.open(server.base + "?page=editskins")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if browser.evaluate("Array.from(document.images).every(i => i.complete)"):
                    break
                time.sleep(0.05)
            page_end, count, last = browser.evaluate(script)
            lags.append((last - page_end) / 1000.0)
            if count != SKINS:
                print("  only %d previews loaded" % count)
    print("%d previews on the skin editor page, %d loads: last preview %.3f s after the page (median), "
          "%.3f s at most" % (SKINS, RUNS, statistics.median(lags), max(lags)))


def main():
    program = sys.argv[1]
    what = sys.argv[2] if len(sys.argv) > 2 else "both"
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60
    server = Server(program, REPO, "kestrow-load-")
    try:
        fetch(server.base + "?page=admin")
        ok = True
        if what in ("load", "both"):
            ok = load(server, clients, seconds)
        if what in ("previews", "both"):
            previews(server)
    finally:
        server.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
