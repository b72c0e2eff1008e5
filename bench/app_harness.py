"""The real app as a process for the whole-process benchmarks (soak, start-up, SIGTERM, footprint):
a private Xvfb, the substitute service's own program on a data file seeded for the run, the app's
release binary signed in through its form with xdotool, and readings from /proc."""

import os
import re
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.request
import json

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZELTMORIVA_BENCH_BUILD", os.path.join(ROOT, "build", "release"))
APP_BINARY = os.path.join(BUILD, "src", "zeltmoriva-tracker")
SERVICE_BINARY = os.environ.get("ZELTMORIVA_BENCH_SERVICE", os.path.join(BUILD, "devserver", "devserver"))
TOOLS = os.path.join(BUILD, "bench")

DEMO_EMAIL = "demo@zeltmoriva.example"
DEMO_PASSWORD = "soak-password-1"

# Where the widgets are in the fixed-size windows, relative to the window (the windows sit at the
# origin: Xvfb has no window manager).
EMAIL_FIELD, PASSWORD_FIELD = (200, 236), (200, 301)
FIRST_TASK_ROW, ACTION_BUTTON = (120, 180), (300, 547)
TITLE = "ZeltMoriva Tracker"

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def log(text):
    print("==> " + text, flush=True)


def wait_until(predicate, timeout_s, step_s=0.1):
    end = time.monotonic() + timeout_s
    while True:
        if predicate():
            return True
        if time.monotonic() > end:
            return False
        time.sleep(step_s)


class Xvfb:
    """One Xvfb screen of the given size; ends with stop()."""

    def __init__(self, width=1920, height=1080):
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp", "-br",
             "-noreset"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.name = ":" + self.proc.stdout.readline().decode().strip()
        if self.name == ":":
            raise RuntimeError("Xvfb did not start")

    def env(self):
        return {"DISPLAY": self.name}

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.name},
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout.decode()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Service:
    """The substitute service's program with its demo account: the interval length in minutes, idle
    rules off, screenshots on, and `tasks` tasks in all (the demo's four, then generated ones)."""

    def __init__(self, folder, interval_minutes, tasks=4):
        self.folder = folder
        self.data = os.path.join(folder, "service.db")
        self.log_path = os.path.join(folder, "service.log")
        self.args = [SERVICE_BINARY, "--port", "0", "--data", self.data, "--demo-interval", str(interval_minutes)]
        self.env = {**os.environ, "ZELTMORIVA_DEVSERVER_DEMO_PASSWORD": DEMO_PASSWORD}
        self._start()  # seeds the demo account
        self.stop()
        db = sqlite3.connect(self.data)
        db.execute("UPDATE users SET idle_detection = 0, screenshots_active = 1 WHERE email = ?", (DEMO_EMAIL,))
        user, project = db.execute("SELECT id, (SELECT MIN(id) FROM projects) FROM users WHERE email = ?",
                                   (DEMO_EMAIL,)).fetchone()
        have = db.execute("SELECT COUNT(*) FROM tasks WHERE user_id = ?", (user,)).fetchone()[0]
        db.executemany(
            "INSERT INTO tasks (user_id, project_id, task_name, priority, status) VALUES (?, ?, ?, 'Normal', 'Open')",
            ((user, project, "Task %d: review the quarterly figures with the finance team" % i)
             for i in range(have + 1, tasks + 1)))
        db.commit()
        db.close()
        self._start()

    def _start(self):
        offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        self.log_file = open(self.log_path, "a")
        self.proc = subprocess.Popen(self.args, env=self.env, stdout=self.log_file, stderr=subprocess.STDOUT)
        match = None

        def listening():
            nonlocal match
            with open(self.log_path) as f:
                found = re.findall(r"API base (http://[0-9.:]+/api)", f.read()[offset:])
            match = found[-1] if found else None
            return match is not None

        if not wait_until(listening, 20):
            raise RuntimeError("the substitute service did not start: see " + self.log_path)
        self.api_url = match

    def stats(self):
        with urllib.request.urlopen(self.api_url + "/dev/stats", timeout=30) as reply:
            return json.loads(reply.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.log_file.close()


class MapWatch:
    """zm_map_watch on the display: the monotonic times at which windows of a title were mapped."""

    def __init__(self, display):
        self.proc = subprocess.Popen([os.path.join(TOOLS, "zm_map_watch")], env={**os.environ, **display.env()},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("zm_map_watch did not start")
        self.maps = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) >= 2:
                with self._lock:
                    self.maps.append((float(parts[0]), parts[2] if len(parts) > 2 else ""))

    def first_after(self, title, after, timeout_s):
        found = []

        def seen():
            with self._lock:
                found[:] = [t for t, name in self.maps if title in name and t >= after]
            return bool(found)

        return found[0] - after if wait_until(seen, timeout_s, 0.005) else None

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(5)


class App:
    """The app's release binary on the display, with a HOME of its own under `folder`."""

    def __init__(self, folder, display, api_url, extra_env=None, binary=APP_BINARY):
        self.folder = folder
        self.display = display
        for sub in ("home", "root"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        env = {**os.environ, "HOME": os.path.join(folder, "home"),
               "XDG_DATA_HOME": os.path.join(folder, "home", "data"),
               "ZELTMORIVA_APP_ROOT": os.path.join(folder, "root"),
               "ZELTMORIVA_API_URL": api_url, "DISPLAY": display.name, "QT_QPA_PLATFORM": "xcb",
               "QT_XCB_GL_INTEGRATION": "none",
               # No keyring: tokens are not remembered, and nothing prompts.
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(folder, "no-bus")}
        env.update(extra_env or {})
        self.stdout_log = os.path.join(folder, "home", ".zeltmoriva", "stdout.log")
        self._from = len(self._read_log())
        self.err_path = os.path.join(folder, "app-stderr.log")
        self._err = open(self.err_path, "ab")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=self._err)
        self.pid = self.proc.pid

    def _read_log(self):
        try:
            with open(self.stdout_log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def output(self):
        return self._read_log()[self._from:]

    def count(self, text):
        return self.output().count(text)

    def wait_for(self, text, timeout_s, seen=0, step_s=0.1):
        return wait_until(lambda: self.count(text) > seen, timeout_s, step_s)

    def window_origin(self):
        out = self.display.xdotool("search", "--onlyvisible", "--name", TITLE, "getwindowgeometry", "--shell", "%@")
        x = re.search(r"^X=(\d+)", out, re.M)
        y = re.search(r"^Y=(\d+)", out, re.M)
        return (int(x.group(1)) if x else 0, int(y.group(1)) if y else 0)

    def click(self, at):
        ox, oy = self.window_origin()
        self.display.xdotool("mousemove", str(ox + at[0]), str(oy + at[1]), "click", "1")

    def fill_sign_in(self):
        """Types the demo account into the login form, without pressing Return."""
        self.display.xdotool("key", "Escape")
        self.click(EMAIL_FIELD)
        self.display.xdotool("key", "ctrl+a")
        self.display.xdotool("type", "--delay", "10", DEMO_EMAIL)
        self.click(PASSWORD_FIELD)
        self.display.xdotool("key", "ctrl+a")
        self.display.xdotool("type", "--delay", "10", DEMO_PASSWORD)

    def wait_for_login_window(self, timeout_s=60):
        if not self.wait_for("TimeTracker: Sync manager ready", timeout_s):
            raise RuntimeError("the app did not get ready: " + self.diagnostics())
        self.display.xdotool("search", "--sync", "--onlyvisible", "--name", TITLE)

    def sign_in(self, loaded="Successfully loaded", timeout_s=60):
        self.wait_for_login_window()
        for _ in range(4):
            time.sleep(1)
            self.fill_sign_in()
            self.display.xdotool("key", "Return")
            if self.wait_for(loaded, timeout_s):
                return
        raise RuntimeError("sign-in failed: " + self.diagnostics())

    def start_tracking(self, timeout_s=60):
        starts = self.count("Starting tracking for task ID:")
        started = self.count("TimeTracker: Started tracking task")
        for _ in range(4):
            time.sleep(1)
            self.click(FIRST_TASK_ROW)
            time.sleep(0.5)
            self.click(ACTION_BUTTON)
            if wait_until(lambda: self.count("Starting tracking for task ID:") > starts, timeout_s):
                break
        else:
            raise RuntimeError("the start press did not arrive: " + self.diagnostics())
        if not self.wait_for("TimeTracker: Started tracking task", timeout_s, started):
            raise RuntimeError("tracking did not start: " + self.diagnostics())

    def cuts(self):
        return self.count("TimeTracker: Re-enabled sleep detection after interval creation")

    def store_path(self):
        for base, _, files in os.walk(os.path.join(self.folder, "home", "data")):
            if "zeltmoriva.db" in files:
                return os.path.join(base, "zeltmoriva.db")
        return None

    def store_figures(self):
        """(file bytes incl. its -wal, rows waiting, page count, free pages) of the app's store."""
        path = self.store_path()
        if not path:
            return (0, -1, 0, 0)
        size = sum(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))
        try:
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
            rows = db.execute("SELECT COUNT(*) FROM intervals").fetchone()[0]
            pages = db.execute("PRAGMA page_count").fetchone()[0]
            free = db.execute("PRAGMA freelist_count").fetchone()[0]
            db.close()
        except sqlite3.Error:
            rows, pages, free = -1, 0, 0
        return (size, rows, pages, free)

    def diagnostics(self):
        return self.output()[-3000:]

    def terminate(self, timeout_s=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout_s)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._err.close()


# ---- readings from /proc


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User + system CPU time of the process (all its threads) so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_cpu_seconds(pid):
    """{thread name: user + system CPU seconds so far}, threads of one name added up."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        times[name] = times.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / CLK_TCK
    return times


def rss_by_kind(pid):
    """{kind: (RSS kB, private dirty kB)} over the process's mappings: "heap" (the brk heap and
    anonymous mappings: malloc arenas, thread stacks, big buffers), "libraries" (shared objects),
    "other files" and "other" (stacks, vdso and the like)."""
    kinds = {}
    kind = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if head and re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                name = head[5].strip() if len(head) == 6 else ""
                if name in ("", "[heap]"):
                    kind = "heap"
                elif ".so" in os.path.basename(name):
                    kind = "libraries"
                elif name.startswith("/"):
                    kind = "other files"
                else:
                    kind = "other"
                kinds.setdefault(kind, [0, 0])
            elif head and head[0] == "Rss:":
                kinds[kind][0] += int(head[1])
            elif head and head[0] == "Private_Dirty:":
                kinds[kind][1] += int(head[1])
    return {k: tuple(v) for k, v in kinds.items()}


def mapped_libraries(pid):
    libs = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and ".so" in os.path.basename(parts[5].strip()):
                libs.add(os.path.realpath(parts[5].strip()))
    return libs


def temp_folder(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("TMPDIR", "/tmp"))
