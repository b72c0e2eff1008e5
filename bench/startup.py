#!/usr/bin/env python3
"""Start-up: from exec to the login window mapped, and from the sign-in press (Return in the
password field) to the tracker window mapped and to the task list loaded (its log line), each
beside a bare Qt window's time from exec to mapped, on the same Xvfb in the same run. Rounds
alternate bare window and app; medians are printed.

  bench/startup.py [rounds] [tasks]     (default 5 rounds, the demo's 4 tasks)
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_harness import TITLE, TOOLS, App, MapWatch, Service, Xvfb, log, temp_folder, wait_until  # noqa: E402

BARE_TITLE = "Bare Qt window"


def median_ms(values):
    values = [v for v in values if v is not None]
    return "%8.0f" % (1000 * statistics.median(values)) if values else "     n/a"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    tasks = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    folder = temp_folder("zm-startup-")
    display = Xvfb(1920, 1080)
    service = Service(folder, 1, tasks)
    watch = MapWatch(display)
    bare, login, window, loaded = [], [], [], []
    try:
        for r in range(rounds):
            t0 = time.monotonic()
            proc = subprocess.Popen([os.path.join(TOOLS, "zm_bare_window")], env={**os.environ, **display.env(),
                                    "QT_XCB_GL_INTEGRATION": "none"}, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            bare.append(watch.first_after(BARE_TITLE, t0, 30))
            proc.terminate()
            proc.wait(10)

            t0 = time.monotonic()
            app = App(os.path.join(folder, "app%d" % r), display, service.api_url)
            try:
                login.append(watch.first_after(TITLE, t0, 60))
                app.wait_for_login_window()
                time.sleep(0.5)
                app.fill_sign_in()
                time.sleep(0.3)
                t1 = time.monotonic()
                display.xdotool("key", "Return")
                loaded_at = []
                wait_until(lambda: app.count("Successfully loaded") > 0 and not loaded_at.append(time.monotonic()),
                           120, 0.005)
                window.append(watch.first_after(TITLE, t1, 60))
                loaded.append(loaded_at[0] - t1 if loaded_at else None)
            finally:
                app.terminate()
            log("round %d: bare %.0f ms, login %s ms, press->window %s ms, press->loaded %s ms" % (
                r + 1, 1000 * (bare[-1] or 0), fmt(login[-1]), fmt(window[-1]), fmt(loaded[-1])))
    finally:
        watch.stop()
        service.stop()
        display.stop()
    print()
    print("Start-up, %d rounds, %d tasks listed (medians, same Xvfb, same run)" % (rounds, tasks))
    print("%-44s %8s %8s" % ("", "ms", "× bare"))
    b = statistics.median([v for v in bare if v is not None])
    for name, values in (("bare Qt window: exec -> mapped", bare), ("app: exec -> login window mapped", login),
                         ("app: sign-in press -> tracker window mapped", window),
                         ("app: sign-in press -> task list loaded (log)", loaded)):
        known = [v for v in values if v is not None]
        ratio = "%8.2f" % (statistics.median(known) / b) if known else "     n/a"
        print("%-44s %s %s" % (name, median_ms(values), ratio))


def fmt(value):
    return "n/a" if value is None else "%.0f" % (1000 * value)


if __name__ == "__main__":
    main()
