"""How the counter's requests grow with its database: each page and each small change as a whole
CGI process, at 10,000, 100,000 and 1,000,000 hosts (site pages = hosts/20, referring sites =
hosts/10, a year of days, hosts added in no order), beside cgi_sqlite doing the same on the same
data, and for the pages that walk one index whole, beside the format's floor: trie_walk_floor
reading the same index and its values through a mapping of the file, as a C program that does
nothing else (it renders no page). For each request: instructions (callgrind, which the
machine's load does not blur), CPU time with and without transparent huge pages (median of
alternating rounds), peak memory, and a cold request (after the files were evicted from the
page cache, checked with mincore): the bytes of the database files it brings in, and its wall
time, beside the batch floor: the same request after exactly the pages it brought in were
handed to the kernel in one batch of posix_fadvise(WILLNEED) calls (cold and batch rounds
alternate; medians).

Usage: /usr/bin/python3 bench/scale_bench.py BUILD_DIR [SIZES] [RUNS] [CASE_FILTER] [--no-instructions]
SIZES is a comma-separated list of host counts (10000,100000,1000000); RUNS the rounds of CPU
time (5); CASE_FILTER a regular expression over the case names. The databases are made once and
kept in BUILD_DIR/scale-data/HOSTS (remove that folder to make them anew); every change is undone
after it is measured, so the kept files stay the same.
"""
import ctypes
import mmap
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

SITE_DAYS = "365"

# The floor's arguments for a walk of the index on a root link, with its values, read as the
# storage reads a large file.
PAGES_WALKED = "7 values mapped"
HOSTS_WALKED = "3 values mapped"

# name, the counter's query, the yardsticks' (label, query), the query that undoes a change.
# A yardstick labelled "floor" is trie_walk_floor, its query its arguments.
CASES = [
    ("About page", "", [("SQLite", "")], None),
    ("skin=0 preview (GIF)", "skin=0", [("SQLite", "skin=0")], None),
    # Each run stores a name the file does not hold yet (the undo puts the other back): a real
    # write and sync on both sides.
    ("editsname (site name change)", "page=editsname&ed=Scale", [("SQLite", "page=editsname&ed=Scale")],
     "page=editsname&ed=Site"),
    ("editskip add (one skip entry)", "page=editskip&ed=add&val=192.0.2.1",
     [("SQLite", "page=editskip&ed=add&val=192.0.2.1")], "page=editskip&ed=del&val=192.0.2.1"),
    ("editip add (one address)", "page=editip&ed=add&val=192.0.2.7",
     [("SQLite", "page=editip&ed=add&val=192.0.2.7")], "page=editip&ed=del&val=192.0.2.7"),
    ("editip (the list alone)", "page=editip", [("SQLite", "page=editip"), ("floor", HOSTS_WALKED)], None),
    ("bradv add (one site page)", "page=bradv&ed=add&val=%2Fscale.html",
     [("SQLite", "page=bradv&ed=add&val=/scale.html")], "page=bradv&ed=del&val=%2Fscale.html"),
    ("bradv (site pages)", "page=bradv", [("SQLite", "page=bradv"), ("floor", PAGES_WALKED)], None),
    ("brref (referring sites)", "page=brref", [("SQLite", "page=brref")], None),
    ("brdate current month", "page=brdate&type=lmd&nodes=all&nname=",
     [("SQLite", "page=brdate&type=lmd&nodes=all&nname=")], None),
    # The file keeps no order by date: the fair yardstick scans every host; SQLite with an index
    # on the date is the stricter second line.
    ("browse col=20", "page=browse&col=20",
     [("SQLite", "page=browse&col=20&scan=1"), ("SQLite+index", "page=browse&col=20"), ("floor", HOSTS_WALKED)],
     None),
]


def environment(query):
    return {"PATH": "/usr/bin:/bin", "SERVER_PROTOCOL": "HTTP/1.1", "REQUEST_METHOD": "GET",
            "SCRIPT_NAME": "/cgi-bin/counter", "QUERY_STRING": query}


def invocation(kind, query, folder):
    """The command line of one request and the query its environment carries."""
    if kind == "floor":
        return [os.path.join(folder, "trie_walk_floor"), os.path.join(folder, "counter.ostra")] + query.split(), ""
    return [os.path.join(folder, kind)], query


def run(kind, query, folder, capture_stderr=False, huge_pages=True, tool=()):
    """Runs one request through run_usage (under TOOL, a command line, if given); returns (CPU
    seconds, peak KiB, stderr)."""
    answer, errors, report = (os.path.join(folder, name) for name in ("answer", "errors", "report"))
    launcher = [os.path.join(folder, "run_usage"), report] + ([] if huge_pages else ["--no-thp"])
    command, cgi_query = invocation(kind, query, folder)
    with open(answer, "wb") as out, open(errors if capture_stderr else os.devnull, "wb") as err:
        subprocess.run(launcher + list(tool) + command, env=environment(cgi_query), stdout=out, stderr=err, check=True)
    with open(answer, "rb") as file:
        output = file.read(4096)
    with open(report) as file:
        cpu, peak, code = (int(word) for word in file.read().split())
    answered = output != b"" if kind == "floor" else output.startswith(b"Status: 200 OK\r\n") and b"Refused:" not in output
    if code != 0 or not answered:
        raise RuntimeError("%s %s answered %r (exit %d)" % (kind, query, output[:300], code))
    error = open(errors, errors="replace").read() if capture_stderr else ""
    return cpu / 1e6, peak, error


def instructions(kind, query, folder):
    _, _, error = run(kind, query, folder, capture_stderr=True,
                      tool=["/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"])
    return int(re.search(r"Collected : (\d+)", error).group(1))


def data_files(folder, kind):
    stem = {"counter": "counter.ostra", "floor": "counter.ostra", "sqlite": "sqlite.sqlite"}[kind]
    return [os.path.join(folder, name) for name in os.listdir(folder) if name.startswith(stem)]


# Residency of a file in the page cache, as mincore(2) over a mapping of it tells it.
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)
LIBC.mmap.restype = ctypes.c_void_p
LIBC.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
LIBC.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
LIBC.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]


def resident_pages(path):
    """The numbers of the file's pages (mmap.PAGESIZE bytes) that the page cache holds."""
    size = os.path.getsize(path)
    if size == 0:
        return []
    descriptor = os.open(path, os.O_RDONLY)
    try:
        address = LIBC.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, descriptor, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap " + path)
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        vector = ctypes.create_string_buffer(pages)
        failed = LIBC.mincore(ctypes.c_void_p(address), size, vector)
        LIBC.munmap(ctypes.c_void_p(address), size)
        if failed:
            raise OSError(ctypes.get_errno(), "mincore " + path)
        return [i for i, byte in enumerate(vector.raw[:pages]) if byte & 1]
    finally:
        os.close(descriptor)


def evict(paths):
    """Drops the files from the page cache, and checks with mincore that nothing is left."""
    for path in paths:
        descriptor = os.open(path, os.O_RDONLY)
        os.fdatasync(descriptor)  # dirty pages (SQLite's shared-memory index) stay otherwise
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(descriptor)
    for path in paths:
        left = len(resident_pages(path))
        if left:
            raise RuntimeError("%s: %d pages stayed in the page cache" % (path, left))


def runs_of(pages):
    """Sorted page numbers as (first, count) runs."""
    runs = []
    for page in pages:
        if runs and runs[-1][0] + runs[-1][1] == page:
            runs[-1][1] += 1
        else:
            runs.append([page, 1])
    return runs


def cold_read(kind, query, folder, batch=None):
    """A request after the database's files (with journal or log) were evicted from the page
    cache: the pages of the file it brought in, read or mapped, and its wall time in ms. With
    batch ({path: runs of pages}), those pages are first handed to the kernel in one batch of
    posix_fadvise(WILLNEED) calls, inside the time: the floor of a program that reads in batches
    exactly the pages this one touches."""
    paths = data_files(folder, kind)
    evict(paths)
    start = time.monotonic()
    for path, runs in (batch or {}).items():
        descriptor = os.open(path, os.O_RDONLY)
        for first, count in runs:
            os.posix_fadvise(descriptor, first * mmap.PAGESIZE, count * mmap.PAGESIZE, os.POSIX_FADV_WILLNEED)
        os.close(descriptor)
    run(kind, query, folder)
    wall = (time.monotonic() - start) * 1000
    return {path: resident_pages(path) for path in paths}, wall


def prepare(build, hosts):
    data = os.path.join(build, "scale-data", str(hosts))
    if not os.path.exists(os.path.join(data, "done")):
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        subprocess.run([os.path.join(build, "bench", "cgi_bench_db"), os.path.join(data, "counter.ostra"),
                        str(hosts), str(hosts // 20), os.path.join(data, "sqlite.sqlite"), "shuffled",
                        str(hosts // 10), SITE_DAYS], check=True)
        open(os.path.join(data, "done"), "w").close()
    for name, built in (("counter", "webadmin/counter"), ("sqlite", "bench/cgi_sqlite"), ("run_usage", "bench/run_usage"),
                        ("trie_walk_floor", "bench/trie_walk_floor")):
        shutil.copy2(os.path.join(build, built), os.path.join(data, name))
    return data


def measure(build, hosts, runs, cases, count_instructions):
    folder = prepare(build, hosts)
    # (case, label) -> program, query, undo
    # A change carries the proof that it comes from the program's own page: the secret that a
    # form page makes beside the database.
    run("counter", "page=editsname", folder)
    with open(os.path.join(folder, "counter.ostra-key")) as file:
        proof = "&proof=" + file.read().strip()
    requests = []
    for name, query, yardsticks, undo in cases:
        signed = (query + proof if "ed=" in query else query), undo and undo + proof
        requests.append((name, "counter", "counter") + signed)
        requests += [(name, label, "floor" if label == "floor" else "sqlite", theirs, undo and undo.replace("%2F", "/"))
                     for label, theirs in yardsticks]

    def once(kind, query, undo, huge_pages=True):
        cpu, peak, _ = run(kind, query, folder, huge_pages=huge_pages)
        if undo:
            run(kind, undo, folder)
        return cpu, peak

    results = {}
    for name, label, kind, query, undo in requests:
        once(kind, query, undo)  # warm the page cache
        entry = results[(name, label)] = {"cpu": [], "cpu_nothp": [], "peak": [], "cold": [], "batch": []}
        # Cold and batch rounds alternate, the pages of the first cold round making the batch.
        for _ in range(max(runs, 1)):
            brought, wall = cold_read(kind, query, folder)
            entry["cold"].append(wall)
            if undo:
                run(kind, undo, folder)
            if "read" not in entry:
                entry["read"] = sum(len(pages) for pages in brought.values()) * mmap.PAGESIZE
                entry["pages"] = {path: runs_of(pages) for path, pages in brought.items()}
            if kind != "counter":
                continue
            _, wall = cold_read(kind, query, folder, entry["pages"])
            entry["batch"].append(wall)
            if undo:
                run(kind, undo, folder)
        if count_instructions:
            entry["instr"] = instructions(kind, query, folder)
            if undo:
                run(kind, undo, folder)
    for _ in range(runs):
        for name, label, kind, query, undo in requests:
            cpu, peak = once(kind, query, undo)
            results[(name, label)]["cpu"].append(cpu * 1000)
            results[(name, label)]["peak"].append(peak / 1024)
            cpu, _ = once(kind, query, undo, huge_pages=False)
            results[(name, label)]["cpu_nothp"].append(cpu * 1000)

    size = os.path.getsize(os.path.join(folder, "counter.ostra")) / 2**20
    print("\n%d hosts (counter file %.1f MiB); %d rounds, CPU ms median; a cold request (median wall ms): MiB "
          "of the files brought in, and for the counter the batch of the same pages handed over first" %
          (hosts, size, runs))
    print("%-32s %-13s %10s %9s %9s %8s %8s %8s %8s %6s" % ("request", "program", "Minstr", "CPU ms", "no THP",
                                                            "peak MB", "MiB cold", "ms cold", "ms batch", "ratio"))
    for name, label, _, _, _ in requests:
        entry = results[(name, label)]
        cold = statistics.median(entry["cold"])
        batch = statistics.median(entry["batch"]) if entry["batch"] else None
        print("%-32s %-13s %10s %9.2f %9.2f %8.1f %8.2f %8.1f %8s %6s" % (
            name if label == "counter" else "", label,
            "%.2f" % (entry["instr"] / 1e6) if "instr" in entry else "-", statistics.median(entry["cpu"]),
            statistics.median(entry["cpu_nothp"]), max(entry["peak"]), entry["read"] / 2**20, cold,
            "%.1f" % batch if batch else "-", "%.2f" % (cold / batch) if batch else "-"))
    print("\ncounter's CPU time against each yardstick's (huge pages / none)")
    for name, label, _, _, _ in requests:
        if label != "counter":
            ours, theirs = results[(name, "counter")], results[(name, label)]
            print("%-32s %-13s %6.2f / %.2f" % (name, label, *(statistics.median(ours[k]) / statistics.median(theirs[k])
                                                               for k in ("cpu", "cpu_nothp"))))
    return results


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    count_instructions = "--no-instructions" not in sys.argv
    build = os.path.abspath(arguments[0])
    sizes = [int(s) for s in (arguments[1] if len(arguments) > 1 else "10000,100000,1000000").split(",")]
    runs = int(arguments[2]) if len(arguments) > 2 else 5
    wanted = re.compile(arguments[3] if len(arguments) > 3 else "")
    cases = [case for case in CASES if wanted.search(case[0])]
    by_size = {hosts: measure(build, hosts, runs, cases, count_instructions) for hosts in sizes}
    if count_instructions and len(sizes) > 1:
        smallest, largest = min(sizes), max(sizes)
        print("\ncounter's instructions at %d hosts against %d" % (largest, smallest))
        for name, *_ in cases:
            ratio = by_size[largest][(name, "counter")]["instr"] / by_size[smallest][(name, "counter")]["instr"]
            print("%-32s %8.2f" % (name, ratio))


if __name__ == "__main__":
    main()
