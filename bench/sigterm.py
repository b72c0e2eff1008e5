#!/usr/bin/env python3
"""SIGTERM at several moments with a long task list: the time from the signal to the process's
end. A fresh app for each moment, against a service listing `tasks` tasks (default 50,000):

  fetch      as soon as the app logs that it fetches the tasks (the reply on its way)
  loaded     as soon as the reply has been read ("Successfully loaded ...")
  shown      2 s after the tracker window has been mapped and the tasks stored
  tracking   5 s after tracking the first task has started

A process that has not ended after 60 s is killed and counted as "> 60 s".

  bench/sigterm.py [tasks]
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_harness import TITLE, App, MapWatch, Service, Xvfb, log, rss_kb, temp_folder, wait_until  # noqa: E402

LIMIT_S = 60
MOMENTS = ("fetch", "loaded", "shown", "tracking")


def run_moment(moment, folder, display, service, watch, tasks):
    app = App(folder, display, service.api_url)
    note = ""
    try:
        app.wait_for_login_window()
        time.sleep(0.5)
        app.fill_sign_in()
        pressed = time.monotonic()
        display.xdotool("key", "Return")
        if moment == "fetch":
            if not app.wait_for("Fetching tasks from API...", 120, step_s=0.002):
                return "n/a", "no fetch seen"
        else:
            if not app.wait_for("Successfully loaded", 300, step_s=0.002):
                return "n/a", "the list never loaded"
            if moment in ("shown", "tracking"):
                mapped = watch.first_after(TITLE, pressed, 300)
                if mapped is None or not app.wait_for("tasks in local database", 300):
                    return "n/a", "the window never showed"
                time.sleep(2)
            if moment == "tracking":
                app.start_tracking(timeout_s=120)
                time.sleep(5)
        note = "RSS %.0f MB" % (rss_kb(app.pid) / 1024.0)
        sent = time.monotonic()
        app.proc.send_signal(signal.SIGTERM)
        try:
            app.proc.wait(LIMIT_S)
            took = time.monotonic() - sent
            note += ", status %d" % app.proc.returncode
        except subprocess.TimeoutExpired:
            took = None
            note += ", killed"
        return took, note
    finally:
        app.terminate(5)


def shown(took):
    if took == "n/a":
        return "n/a"
    return "> %d000" % LIMIT_S if took is None else "%.0f" % (1000 * took)


def main():
    tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 50000
    folder = temp_folder("zm-sigterm-")
    display = Xvfb(1920, 1080)
    service = Service(folder, 1, tasks)
    watch = MapWatch(display)
    results = []
    try:
        for i, moment in enumerate(MOMENTS):
            log("SIGTERM %s (%d tasks)" % (moment, tasks))
            try:
                took, note = run_moment(moment, os.path.join(folder, "app%d" % i), display, service, watch, tasks)
            except RuntimeError as e:
                took, note = "n/a", "did not get there: %s" % str(e).splitlines()[0][:80]
            results.append((moment, took, note))
            log("  %s: %s ms (%s)" % (moment, shown(took), note))
    finally:
        watch.stop()
        service.stop()
        display.stop()
    print()
    print("SIGTERM to exit, %d tasks listed" % tasks)
    print("%-10s %10s  %s" % ("moment", "ms", ""))
    for moment, took, note in results:
        print("%-10s %10s  %s" % (moment, shown(took), note))
    within = sum(1 for _, took, _ in results if isinstance(took, float) and took <= 1.0)
    print("within 1 s: %d of %d" % (within, len(results)))


if __name__ == "__main__":
    main()
