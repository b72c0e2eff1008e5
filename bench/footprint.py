#!/usr/bin/env python3
"""Footprint: the app signed in and tracking with one-minute intervals, beside a bare Qt window of
the same size with 50 rows and a ticking clock label (zm_bare_window), on one Xvfb with
QT_XCB_GL_INTEGRATION=none. Over `seconds` (default 180): each one's CPU, then RSS, PSS
(smaps_rollup), the shared libraries mapped and, for the app, which of its direct dependencies
pulls the most of them in.

  bench/footprint.py [seconds]
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_harness import (APP_BINARY, TOOLS, App, Service, Xvfb, cpu_seconds, log, mapped_libraries,  # noqa: E402
                         pss_kb, rss_kb, temp_folder)


def ldd(path):
    """The shared libraries `path` needs, directly and through others (real paths)."""
    out = subprocess.run(["ldd", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return {os.path.realpath(m) for m in re.findall(r"=> (/\S+)", out)}


def direct_needs(path):
    out = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    resolved = {}
    for line in subprocess.run(["ldd", path], stdout=subprocess.PIPE, text=True).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            resolved[m.group(1)] = os.path.realpath(m.group(2))
    return [resolved[n] for n in names if n in resolved]


def attribution(binary, mapped):
    """[(library, mapped libraries it pulls in, of them only through it)] for the binary's direct
    dependencies, most first; and the libraries mapped that no dependency pulls in (loaded at run
    time), grouped the same way by the run-time roots."""
    closures = {d: ({d} | ldd(d)) & mapped for d in direct_needs(binary)}
    rows = []
    for d, closure in closures.items():
        others = set().union(*(c for o, c in closures.items() if o != d))
        rows.append((os.path.basename(d), len(closure), len(closure - others)))
    rows.sort(key=lambda r: (-r[2], -r[1]))
    static = set().union(*closures.values()) if closures else set()
    runtime = mapped - static - {os.path.realpath(binary)}
    runtime_closures = {r: ({r} | ldd(r)) & runtime for r in runtime}
    roots = [r for r in runtime if not any(r in c for o, c in runtime_closures.items() if o != r)]
    runtime_rows = sorted(((os.path.basename(r), len(runtime_closures[r])) for r in roots), key=lambda r: -r[1])
    return rows, runtime, runtime_rows


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 180
    folder = temp_folder("zm-footprint-")
    display = Xvfb(1920, 1080)
    service = Service(folder, 1)
    app = App(folder, display, service.api_url)
    bare = None
    try:
        app.sign_in()
        app.start_tracking()
        bare = subprocess.Popen([os.path.join(TOOLS, "zm_bare_window")],
                                env={**os.environ, **display.env(), "QT_XCB_GL_INTEGRATION": "none"},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(10)  # both settled: the bare window painted, the app's first cut on its way
        log("measuring both for %d s" % seconds)
        pids = {"app": app.pid, "bare": bare.pid}
        cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
        t0 = time.monotonic()
        time.sleep(seconds)
        wall = time.monotonic() - t0
        figures = {}
        for k, p in pids.items():
            figures[k] = {"cpu": 100.0 * (cpu_seconds(p) - cpu0[k]) / wall, "rss": rss_kb(p) / 1024.0,
                          "pss": pss_kb(p) / 1024.0, "libs": mapped_libraries(p)}
        cuts = app.cuts()
        uploaded = service.stats()["timelogs"]
    finally:
        if bare:
            bare.terminate()
            bare.wait(10)
        app.terminate()
        service.stop()
        display.stop()
    a, b = figures["app"], figures["bare"]
    print()
    print("Footprint over %d s on one Xvfb (QT_XCB_GL_INTEGRATION=none); the app tracking with one-minute "
          "intervals (%d cut, %d uploaded)" % (seconds, cuts, uploaded))
    print("%-22s %10s %10s %8s" % ("", "app", "bare", "app/bare"))
    print("%-22s %10.1f %10.1f %8.2f" % ("RSS (MB)", a["rss"], b["rss"], a["rss"] / b["rss"]))
    print("%-22s %10.1f %10.1f %8.2f" % ("PSS (MB)", a["pss"], b["pss"], a["pss"] / b["pss"]))
    print("%-22s %10d %10d %8.2f" % ("shared libraries", len(a["libs"]), len(b["libs"]),
                                     len(a["libs"]) / max(1, len(b["libs"]))))
    print("%-22s %10.2f %10.2f %8s" % ("CPU (% of a core)", a["cpu"], b["cpu"],
                                        "%.2f" % (a["cpu"] / b["cpu"]) if b["cpu"] > 0 else "n/a"))
    rows, runtime, runtime_rows = attribution(APP_BINARY, a["libs"])
    print()
    print("The app's mapped libraries by the direct dependency that pulls them in (top 10):")
    print("  %-34s %8s %10s" % ("dependency", "pulls in", "only it"))
    for name, total, only in rows[:10]:
        print("  %-34s %8d %10d" % (name, total, only))
    print("  loaded at run time (plugins and what they need): %d, roots: %s" % (
        len(runtime), ", ".join("%s (%d)" % r for r in runtime_rows[:6])))
    only_app = sorted(os.path.basename(p) for p in a["libs"] - b["libs"])
    print("  mapped by the app and not by the bare window: %d" % len(only_app))


if __name__ == "__main__":
    main()
