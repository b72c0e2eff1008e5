#!/usr/bin/env python3
"""Soak: the app's release binary tracking for a long time, as a person would leave it running.

On a 1920x1080 Xvfb, signed in against the substitute service's program, tracking with 3-second
intervals and screenshots. Every minute: the app's RSS, its CPU per interval cut in that minute,
the intervals cut, uploaded and waiting, and the store's size. At the end: RSS growth after the
first 5 minutes against 5 MB, every interval on the service exactly once (the service's repeat
count), the store back to its size after the uploads, a table on standard output and a CSV + PNG
plot of RSS under build/.

  bench/soak.py [minutes]        (default 60; ./dev bench soak [minutes] builds and runs it)
  bench/soak.py --report FILE    prints the table again from the figures a run kept (soak.json)
"""

import json
import sqlite3
import statistics
import os
import subprocess
import sys
import time
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_harness import (ACTION_BUTTON, App, ROOT, Service, TOOLS, Xvfb, cpu_seconds, log, rss_kb, temp_folder,  # noqa: E402
                         wait_until)

INTERVAL_MINUTES = 0.05  # 3 s
WARM_UP_MINUTES = 5
GROWTH_LIMIT_MB = 5.0
STORE_PAGE_SLACK = 4  # pages in use the store may end above its size after the first upload


def main():
    out_dir = os.environ.get("ZELTMORIVA_SOAK_OUT", os.path.join(ROOT, "build", "soak"))
    os.makedirs(out_dir, exist_ok=True)
    if len(sys.argv) > 2 and sys.argv[1] == "--report":
        with open(sys.argv[2]) as f:
            kept = json.load(f)
        return report(**kept, out_dir=os.path.dirname(os.path.abspath(sys.argv[2])))
    minutes = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    folder = temp_folder("zm-soak-")
    log("soak for %d minutes (work folder %s)" % (minutes, folder))
    display = Xvfb(1920, 1080)
    service = Service(folder, INTERVAL_MINUTES)
    app = App(folder, display, service.api_url)
    rows = []
    try:
        app.sign_in()
        app.start_tracking()
        log("tracking; sampling every minute")
        started = time.monotonic()
        cpu0, cuts0 = cpu_seconds(app.pid), app.cuts()
        store_after_first_upload = None
        for minute in range(1, minutes + 1):
            # A little activity each minute: the pointer moves, a key is pressed.
            display.xdotool("mousemove_relative", "--", "13", "7")
            wait_until(lambda: time.monotonic() >= started + 60 * minute, 61, 0.5)
            if app.proc.poll() is not None:
                raise RuntimeError("the app ended during the soak (status %s)" % app.proc.returncode)
            cpu, cuts = cpu_seconds(app.pid), app.cuts()
            stats = service.stats()
            size, waiting, pages, free = app.store_figures()
            if store_after_first_upload is None and stats["timelogs"] > 0:
                store_after_first_upload = (size, pages - free)
            rows.append({"minute": minute, "rss_mb": rss_kb(app.pid) / 1024.0, "cuts": cuts - cuts0,
                         "cpu_ms_per_interval": 1000.0 * (cpu - cpu0) / max(1, cuts - cuts0),
                         "cpu_percent": 100.0 * (cpu - cpu0) / 60.0, "uploaded": stats["timelogs"],
                         "repeats": stats["repeats"], "waiting": waiting, "store_kb": size / 1024.0,
                         "pages": pages, "free_pages": free})
            r = rows[-1]
            print("  min %3d  rss %6.1f MB  cpu %6.1f ms/interval (%4.1f %%)  cut %3d  uploaded %5d  waiting %3d  "
                  "store %7.1f KB" % (minute, r["rss_mb"], r["cpu_ms_per_interval"], r["cpu_percent"], r["cuts"],
                                      r["uploaded"], r["waiting"], r["store_kb"]), flush=True)
            cpu0, cuts0 = cpu, cuts
            with open(os.path.join(out_dir, "soak_rows.json"), "w") as f:
                json.dump(rows, f)  # what a run that ends early has measured
        # Tracking stops (its final interval is cut); the last uploads arrive; the store empties.
        app.click(ACTION_BUTTON)
        if not app.wait_for("TimeTracker: Stopped tracking", 120):
            raise RuntimeError("tracking did not stop: " + app.diagnostics())
        wait_until(lambda: app.store_figures()[1] == 0, 120, 0.5)
        time.sleep(5)  # an upload still on its way lands
        total_cuts = app.count("TimeTracker: Timer loop - Capturing regular interval at") + app.count(
            "TimeTracker: Capturing final interval with")
        size, waiting, pages, free = app.store_figures()
    finally:
        app.terminate()
        service.stop()
        display.stop()
    stats = service_figures(service.data)
    kept = {"rows": rows, "minutes": minutes, "total_cuts": total_cuts, "stats": stats,
            "store_end": (size, waiting, pages, free), "store_first": store_after_first_upload}
    with open(os.path.join(out_dir, "soak.json"), "w") as f:
        json.dump(kept, f)
    return report(**kept, out_dir=out_dir)


def service_figures(data_file):
    """What the service received: time logs, the repeats it turned away, and how the time logs lie
    one after the other (an overlap is an interval sent twice, a gap one lost)."""
    db = sqlite3.connect(data_file)
    logs = db.execute("SELECT start, end, repeats FROM timelogs ORDER BY start_epoch").fetchall()
    db.close()
    at = [(datetime.fromisoformat(a), datetime.fromisoformat(b)) for a, b, _ in logs]
    overlaps = sum(1 for i in range(1, len(at)) if at[i][0] < at[i - 1][1])
    gaps = sum(1 for i in range(1, len(at)) if at[i][0] > at[i - 1][1])
    return {"timelogs": len(logs), "repeats": sum(r for _, _, r in logs), "overlaps": overlaps, "gaps": gaps}


def report(rows, minutes, total_cuts, stats, store_end, store_first, out_dir):
    csv = os.path.join(out_dir, "soak_rss.csv")
    with open(csv, "w") as f:
        f.write("minute,rss_mb,cpu_ms_per_interval,cpu_percent,cuts,uploaded,repeats,waiting,store_kb,pages,"
                "free_pages\n")
        for r in rows:
            f.write("%(minute)d,%(rss_mb).2f,%(cpu_ms_per_interval).2f,%(cpu_percent).3f,%(cuts)d,%(uploaded)d,"
                    "%(repeats)d,%(waiting)d,%(store_kb).1f,%(pages)d,%(free_pages)d\n" % r)
    print()
    print("Soak: %d minutes, 3-second intervals, 1920x1080 screenshots" % minutes)
    print("%6s %9s %14s %7s %6s %9s %8s %10s" % ("minute", "RSS MB", "CPU ms/intvl", "CPU %", "cut", "uploaded",
                                                   "waiting", "store KB"))
    step = 5 if len(rows) > 15 else 1
    for r in rows:
        if r["minute"] % step == 0 or r["minute"] in (1, WARM_UP_MINUTES, len(rows)):
            print("%6d %9.1f %14.1f %7.2f %6d %9d %8d %10.1f" % (
                r["minute"], r["rss_mb"], r["cpu_ms_per_interval"], r["cpu_percent"], r["cuts"], r["uploaded"],
                r["waiting"], r["store_kb"]))
    # Growth is what stays: the median of the last five samples against the median of the five
    # after the warm-up (a sample that falls inside a cut also holds that cut's frame: the peak is
    # printed, not judged).
    after = [r["rss_mb"] for r in rows if r["minute"] >= WARM_UP_MINUTES]
    ok = True
    if len(after) >= 10:
        growth = statistics.median(after[-5:]) - statistics.median(after[:5])
        peak = max(after) - statistics.median(after[:5])
        verdict = "PASS" if growth <= GROWTH_LIMIT_MB else "FAIL"
        ok &= growth <= GROWTH_LIMIT_MB
        print("RSS growth after minute %d: %+.1f MB (median of the last 5 samples against minutes %d-%d; limit "
              "%.0f MB): %s; highest sample %+.1f MB" % (WARM_UP_MINUTES, growth, WARM_UP_MINUTES,
                                                        WARM_UP_MINUTES + 4, GROWTH_LIMIT_MB, verdict, peak))
    else:
        print("RSS growth after minute %d: run too short to tell" % WARM_UP_MINUTES)
    per = sorted(r["cpu_ms_per_interval"] for r in rows[1:] or rows)
    if per:
        print("CPU per interval: median %.1f ms, min %.1f, max %.1f (per-minute figures)" % (
            per[len(per) // 2], per[0], per[-1]))
    once = (stats["repeats"] == 0 and stats["timelogs"] == total_cuts and stats.get("overlaps") == 0 and
            stats.get("gaps") == 0)
    ok &= once
    print("Intervals: %d cut, %d on the service, %d repeats, %s overlaps, %s gaps, %d waiting in the store: %s" % (
        total_cuts, stats["timelogs"], stats["repeats"], stats.get("overlaps"), stats.get("gaps"), store_end[1],
        "PASS (each exactly once)" if once else "FAIL"))
    # Back to its size: no more pages in use than after the first upload, give or take the few a
    # b-tree's shape can differ by (free pages are SQLite's to reuse; the sizes include the
    # write-ahead log). A store that kept something per interval would be hundreds of pages up.
    size, waiting, pages, free = store_end
    first_size, first_used = store_first or (0, 0)
    back = waiting == 0 and pages - free <= first_used + STORE_PAGE_SLACK
    ok &= back
    print("Store: %.1f KB (%d pages in use) after the first upload, %.1f KB at the end (%d pages, %d of them "
          "free), %d rows waiting (up to %d more pages in use allowed): %s" % (
              first_size / 1024.0, first_used, size / 1024.0, pages, free, waiting, STORE_PAGE_SLACK,
              "PASS" if back else "FAIL"))
    png = os.path.join(out_dir, "soak_rss.png")
    plotter = os.path.join(TOOLS, "zm_plot_rss")
    if os.path.exists(plotter) and subprocess.run([plotter, csv, png], stderr=subprocess.DEVNULL).returncode == 0:
        print("RSS plot: %s (figures: %s)" % (os.path.relpath(png, ROOT), os.path.relpath(csv, ROOT)))
    else:
        print("Figures: %s" % os.path.relpath(csv, ROOT))
    print("Soak: %s" % ("PASS" if ok else "FAIL"))
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
