#!/usr/bin/env python3
"""Footprint: the app signed in and tracking with one-minute intervals, beside a bare Qt window of
the same size with 50 rows and a ticking clock label (zm_bare_window), on one Xvfb with
QT_XCB_GL_INTEGRATION=none. Over `seconds` (default 180): each one's CPU, then RSS, PSS
(smaps_rollup), the shared libraries mapped and, for the app, which of its direct dependencies
pulls the most of them in. Each --baseline is another build of the app (say, a copy of the executable
from before a change) that runs beside them on the same display, signed in and tracking the same
way, in a column of its own.

  bench/footprint.py [seconds] [--baseline path/to/zeltmoriva-tracker]...
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_harness import (APP_BINARY, TOOLS, App, Service, Xvfb, cpu_seconds, log, mapped_libraries,  # noqa: E402
                         pss_kb, rss_by_kind, rss_kb, temp_folder, thread_cpu_seconds)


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


def parse_arguments(argv):
    """(seconds, [baseline binaries]) from [seconds] [--baseline BINARY]..."""
    seconds, baselines = 180, []
    rest = list(argv)
    while rest:
        word = rest.pop(0)
        if word == "--baseline" and rest:
            baselines.append(os.path.abspath(rest.pop(0)))
        else:
            seconds = int(word)
    return seconds, baselines


def figures_of(pid, cpu0, wall, threads0):
    threads = thread_cpu_seconds(pid)
    return {"cpu": 100.0 * (cpu_seconds(pid) - cpu0) / wall, "rss": rss_kb(pid) / 1024.0,
            "pss": pss_kb(pid) / 1024.0, "libs": mapped_libraries(pid), "kinds": rss_by_kind(pid),
            "threads": {n: 100.0 * (t - threads0.get(n, 0.0)) / wall for n, t in threads.items()}}


def main():
    seconds, baselines = parse_arguments(sys.argv[1:])
    names = ["base%d" % (i + 1) if len(baselines) > 1 else "baseline" for i in range(len(baselines))]
    folder = temp_folder("zm-footprint-")
    display = Xvfb(1920, 1080)
    services, apps = [], {}
    bare = None
    try:
        # The baselines first: the window mapped last is on top, where the sign-in clicks land.
        for name, binary in zip(names, baselines):
            os.makedirs(os.path.join(folder, name), exist_ok=True)
            services.append(Service(os.path.join(folder, name), 1))
            apps[name] = App(os.path.join(folder, name), display, services[-1].api_url, binary=binary)
            apps[name].sign_in()
            apps[name].start_tracking()
        os.makedirs(os.path.join(folder, "app"), exist_ok=True)
        services.append(Service(os.path.join(folder, "app"), 1))
        apps["app"] = App(os.path.join(folder, "app"), display, services[-1].api_url)
        apps["app"].sign_in()
        apps["app"].start_tracking()
        bare = subprocess.Popen([os.path.join(TOOLS, "zm_bare_window")],
                                env={**os.environ, **display.env(), "QT_XCB_GL_INTEGRATION": "none"},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(10)  # all settled: the bare window painted, the apps' first cuts on their way
        log("measuring for %d s" % seconds)
        pids = {"app": apps["app"].pid, "bare": bare.pid}
        pids.update((name, apps[name].pid) for name in names)
        cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
        threads0 = {k: thread_cpu_seconds(p) for k, p in pids.items()}
        t0 = time.monotonic()
        time.sleep(seconds)
        wall = time.monotonic() - t0
        figures = {k: figures_of(p, cpu0[k], wall, threads0[k]) for k, p in pids.items()}
        counts = {k: (a.cuts(), s.stats()["timelogs"]) for (k, a), s in zip(apps.items(), services)}
    finally:
        if bare:
            bare.terminate()
            bare.wait(10)
        for a in apps.values():
            a.terminate()
        for s in services:
            s.stop()
        display.stop()
    columns = ["app", "bare"] + names
    a, b = figures["app"], figures["bare"]
    print()
    print("Footprint over %d s on one Xvfb (QT_XCB_GL_INTEGRATION=none); tracking with one-minute intervals: %s" % (
        seconds, ", ".join("%s %d cut, %d uploaded" % (k, c, u) for k, (c, u) in counts.items())))
    for name, binary in zip(names, baselines):
        print("%s: %s" % (name, binary))
    ratios = ["app"] + names
    header = "%-22s" + " %10s" * len(columns) + " %14s" * len(ratios)
    print(header % ("", *columns, *("%s/bare" % r for r in ratios)))

    def row(label, key, form, scale=lambda v: v):
        values = {c: scale(figures[c][key]) for c in columns}
        ratio = lambda v: ("%.2f" % (v / values["bare"])) if values["bare"] > 0 else "n/a"  # noqa: E731
        print(("%-22s" + (" %10" + form) * len(columns)) % (label, *(values[c] for c in columns)) +
              "".join(" %14s" % ratio(values[r]) for r in ratios))

    row("RSS (MB)", "rss", ".1f")
    row("PSS (MB)", "pss", ".1f")
    row("shared libraries", "libs", "d", len)
    row("CPU (% of a core)", "cpu", ".2f")
    print()
    print("RSS by kind of mapping (MB, private dirty in brackets):")
    for kind in ("heap", "libraries", "other files", "other"):
        print("  %-20s" % kind + "".join(
            " %18s" % ("%.1f (%.1f)" % tuple(v / 1024.0 for v in figures[c]["kinds"].get(kind, (0, 0))))
            for c in columns))
    for c in [c for c in columns if c != "bare"]:
        busiest = sorted(figures[c]["threads"].items(), key=lambda t: -t[1])[:6]
        print("  %s's threads (%% of a core): %s" % (c, ", ".join("%s %.2f" % t for t in busiest)))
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
