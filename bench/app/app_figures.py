#!/usr/bin/env python3
"""Figures from the running application against the local backend, in one command.

    bench/app/app_figures.py [--build DIR] [--pages N] [--only browse,theme,rating,firstshow] [--keep] [--shots DIR]

Starts, in a scratch folder of its own (nothing of ./local/backend or the user's data is used):
a virtual display (Xvfb), the local backend exactly as scripts/run starts it
(backend/scripts/local-backend, provider keys blanked so no job reaches a paid provider), and the
built application (build/src/app/tivorn-figures, with the backend's .env beside a copy of it), signed in as
the backend's owner account. Then measures:

  browse  one goal of 10,000 public decks without previews, scrolled with the mouse wheel to page N
          (default 40): per page the gateway's requests (its request log), the preview rows asked
          for and the preview jobs posted, wall time from the scroll to the page's last request,
          the application's main-thread CPU and whole-process CPU, and its resident memory once the
          page has settled (reported after page 40 and after the last); after the scroll the most
          open preview jobs of one deck (generation_jobs).
  theme   with that Browse grid alive: Settings, Dark, then Light, twice; main-thread CPU and wall
          time from the click until the main thread is idle again, then the same for Browse shown
          after the switch, and screenshots of Settings and Browse after each switch.
  firstshow  with that goal of 10,000 public decks in the catalogue: after sign-in (Home shown, every
          thread idle) each page opened once from the rail (Browse, Library, Studio, Admin, Settings,
          then Account from Settings' "Manage"): main-thread CPU and wall time from the click until
          the main thread is idle again (what the page's first show costs on the UI thread, the
          answers of the loads it starts included when they come within the idle wait); then
          Settings, Dark, and each page shown again after the switch, Home too; screenshots of each.
  rating  a library of 100 decks of 1,000 cards and a review file of 100,000 states placed in the
          application's data folder before it starts; the first deck's review, the answer shown
          (Space) and "Good" pressed (3): wall time and main-thread CPU from the key to the review
          file's rewrite and to the main thread idle (the next card drawn), for the first rating
          and later ones.

Every wait polls a condition with a generous deadline; every process started is stopped by its id.
Needs Xvfb, xdotool and imagemagick (scripts/setup installs them) and a build with the application,
tivorn-backend and tivorn-seed (scripts/build); it builds tivorn-figures itself (scripts/build with
-DTIVORN_WIDGET_MAP_HOOK=ON, the target tivorn-figures only). Takes about four minutes. It finds
what it clicks in the application's widget map (every visible widget's name, accessible name, text
and place on the screen, written on SIGUSR1 when TIVORN_WIDGET_MAP names a file: a switch only
tivorn-figures has, src/app/widget_map_hook.h), asked
before each measured step; what it cannot find there fails the run, naming it, with the
screenshots kept.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
GOAL = "Languages > Spanish > Vocabulary"
DECKS = 10_000
PAGE = 24
LIB_DECKS = 100
LIB_CARDS = 1_000
TICK = os.sysconf("SC_CLK_TCK")

# The application's window.
WINDOW = (1400, 900)
# What is clicked, as found in the widget map: (what it is, for a failure's text; the fields an
# entry must have). The rail's destinations by their labels; the goal tiles (Browse's and the
# Library's) by their names, the seeded goal being Languages > Spanish > Vocabulary; the first
# deck's "Review" button in the Library; the theme's segments in Settings; the Account card's
# "Manage" button (Account opens over Settings; Escape closes it).
RAIL = {name: (f"the rail's {name.capitalize()}", {"class": "NavigationRail.destination", "accessible": name.capitalize()})
        for name in ("home", "browse", "library", "studio", "admin", "settings")}
GOAL_TILE = lambda name: (f"the goal tile {name}", {"class": "CategoryCoverTile", "accessible": name})
DECK_GRID = ("Browse's deck grid", {"name": "browse.deckGrid"})
LIBRARY_REVIEW = ("the Library's first Review button", {"name": "deck.review", "accessible": "Review"})
THEME_LIGHT = ("the theme's Light segment", {"class": "SegmentedButton.segment", "accessible": "Light"})
THEME_DARK = ("the theme's Dark segment", {"class": "SegmentedButton.segment", "accessible": "Dark"})
ACCOUNT_MANAGE = ("the Account card's Manage button", {"name": "settings.account.manage"})
FIRST_SHOW_PAGES = ("browse", "library", "studio", "admin", "settings", "account")


def say(text):
    print(f"app-figures: {text}", flush=True)


class Failure(Exception):
    pass


def wait_for(what, condition, timeout=120.0, interval=0.02):
    """Polls `condition` until it returns something true; its value, or Failure after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RequestLog:
    """The gateway's request log (one line a request: method, path, status, time), read as it grows;
    every line is stamped with the moment it was read (polled every 5 ms)."""

    def __init__(self, path):
        self.path = path
        self.lines = []  # (monotonic time, line)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self):
        offset, rest = 0, b""
        while not self._stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    f.seek(offset)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            if data:
                offset += len(data)
                now = time.monotonic()
                parts = (rest + data).split(b"\n")
                rest = parts.pop()
                for p in parts:
                    self.lines.append((now, p.decode("utf-8", "replace")))
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2)

    def requests(self, start=0, end=None):
        """Request lines (method path status ms) from index start to end."""
        out = []
        for t, line in self.lines[start:end]:
            parts = line.split()
            if len(parts) == 4 and parts[0] in ("GET", "POST", "PATCH", "DELETE", "PUT", "HEAD") and parts[3].endswith("ms"):
                out.append((t, parts[0], parts[1], parts[2]))
        return out

    def count(self, method_path, start=0, end=None):
        m, p = method_path.split(" ", 1)
        return sum(1 for _, mm, pp, _ in self.requests(start, end) if mm == m and pp == p)


class Cpu:
    """CPU time of a process's main thread (schedstat, ns) and of the whole process (ticks)."""

    def __init__(self, pid):
        self.pid = pid
        self.main_path = f"/proc/{pid}/task/{pid}/schedstat"
        self.has_schedstat = os.path.exists(self.main_path)

    def main(self):
        if self.has_schedstat:
            with open(self.main_path) as f:
                return int(f.read().split()[0]) / 1e9
        return self._ticks(f"/proc/{self.pid}/task/{self.pid}/stat")

    def process(self):
        return self._ticks(f"/proc/{self.pid}/stat")

    @staticmethod
    def _ticks(path):
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def wait_idle(self, what, quiet=0.4, timeout=180.0, whole=False):
        """Waits until the main thread used under 2% of a CPU for `quiet` s (whole: every thread,
        under 5% for a second, read in 10 ms ticks); the moment its last busy stretch ended. The main
        thread's and the process's CPU at that moment are left in `at_last_busy`, so that the quiet
        time waited for adds nothing to a figure."""
        read = self.process if whole else self.main
        if whole:
            quiet = max(quiet, 1.0)
        busy_step = 0.0105 if whole else 0.002  # CPU in one 10 ms sample that counts as busy
        allowed = (0.05 if whole else 0.02) * quiet
        samples = []  # (t, cpu)
        deadline = time.monotonic() + timeout
        last_busy = time.monotonic()
        prev = read()
        self.at_last_busy = (self.main(), self.process())
        while True:
            time.sleep(0.01)
            now, cpu = time.monotonic(), read()
            if cpu - prev > busy_step:
                last_busy = now
                self.at_last_busy = (self.main(), self.process())
            prev = cpu
            samples.append((now, cpu))
            while samples and samples[0][0] < now - quiet:
                samples.pop(0)
            if now - last_busy >= quiet and samples[-1][1] - samples[0][1] <= allowed:
                return last_busy
            if now > deadline:
                raise Failure(f"timed out after {timeout:.0f} s waiting for the application to be idle ({what})")


class Harness:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.work = Path(tempfile.mkdtemp(prefix="tivorn-app-figures-"))
        # Started by root, the database server runs as "postgres", which must pass through here.
        os.chmod(self.work, 0o711)
        # The screenshots outlive the scratch folder: by default in the build folder.
        self.shots = Path(args.shots).resolve() if args.shots else self.build / "app-figures"
        self.shots.mkdir(parents=True, exist_ok=True)
        self.procs = []  # (name, Popen, whole group?)
        self.display = None
        self.backend_dir = self.work / "backend"
        self.log = None
        self.env = {}
        self.session = None
        self.app = None
        self.window = None
        self.map_path = self.work / "widget-map.jsonl"
        self.results = {}

    # --- processes --------------------------------------------------------------------------
    def start(self, name, cmd, group=False, **kw):
        p = subprocess.Popen(cmd, start_new_session=group, **kw)
        self.procs.append((name, p, group))
        return p

    def stop(self, p, timeout=30):
        for name, q, group in list(self.procs):
            if q is not p:
                continue
            if p.poll() is None:
                try:
                    if group:
                        os.killpg(p.pid, signal.SIGTERM)
                    else:
                        p.terminate()
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    say(f"{name} (pid {p.pid}) did not stop in {timeout} s; killing it")
                    if group:
                        os.killpg(p.pid, signal.SIGKILL)
                    else:
                        p.kill()
                    p.wait(timeout=10)
            self.procs.remove((name, q, group))

    def cleanup(self, failed=False):
        if self.log:
            self.log.stop()
        for _, p, _ in reversed(list(self.procs)):
            self.stop(p)
        if not self.args.keep and not failed:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            say(f"kept {self.work} (backend log, application logs, screenshots)")

    # --- display ----------------------------------------------------------------------------
    def start_display(self):
        r, w = os.pipe()
        self.start("Xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.display = f":{number}"

    def x(self, *args, check=True):
        out = subprocess.run(["xdotool", *map(str, args)], env={**os.environ, "DISPLAY": self.display},
                             capture_output=True, text=True, check=False)
        if check and out.returncode != 0:
            raise Failure(f"xdotool {' '.join(map(str, args))}: {out.stderr.strip()}")
        return out.stdout.strip()

    def click(self, pos):
        """Clicks a point on the screen (one `where()` found)."""
        self.x("mousemove", pos[0], pos[1])
        self.x("click", 1)

    def widgets(self):
        """The application's widget map: one dict a visible widget (class, name, accessible, text,
        rect on the screen, enabled)."""
        self.map_path.unlink(missing_ok=True)
        os.kill(self.app.pid, signal.SIGUSR1)
        wait_for("the application's widget map", self.map_path.exists, timeout=30, interval=0.01)
        return [json.loads(line) for line in self.map_path.read_text().splitlines() if line.strip()]

    def where(self, target, timeout=30):
        """The centre of what `target` (a pair: what it is, the fields to match) names on the screen:
        the first match in reading order (top to bottom, then left to right). Waits for it to show;
        fails naming it when it does not."""
        what, fields = target
        found = []

        def look():
            found[:] = [w for w in self.widgets() if w.get("enabled", True) and w["rect"][2] > 0 and w["rect"][3] > 0
                        and all(w.get(k) == v for k, v in fields.items())]
            return bool(found)
        try:
            wait_for(what, look, timeout=timeout, interval=0.2)
        except Failure:
            self.shot("not-found")
            raise Failure(f"could not find {what} ({', '.join(f'{k} {v!r}' for k, v in fields.items())}) among the "
                          f"application's widgets in {timeout} s (see not-found.png)") from None
        x, y, w, h = min(found, key=lambda e: (e["rect"][1], e["rect"][0]))["rect"]
        return (x + w // 2, y + h // 2)

    def click_on(self, target):
        self.click(self.where(target))

    def key(self, name):
        # Without a window manager the keyboard goes to the window under the pointer (XTEST
        # events; Qt ignores synthetic ones sent to a window).
        self.x("key", name)

    def pixels(self):
        """The window's pixels (raw RGB), to tell whether the screen changed."""
        return subprocess.run(["import", "-display", self.display, "-window", "root", "-crop",
                               f"{WINDOW[0]}x{WINDOW[1]}+0+0", "-depth", "8", "rgb:-"], check=True,
                              capture_output=True).stdout

    def shot(self, name):
        path = self.shots / f"{name}.png"
        subprocess.run(["import", "-display", self.display, "-window", "root", "-crop",
                        f"{WINDOW[0]}x{WINDOW[1]}+0+0", str(path)], check=True)
        return path

    # --- backend ----------------------------------------------------------------------------
    def start_backend(self):
        script = ROOT / "backend" / "scripts" / "local-backend"
        log = self.work / "run-backend.log"
        env = dict(os.environ, TIVORN_BUILD_DIR=str(self.build), TIVORN_BACKEND_PORT=str(free_port()),
                   OPENAI_API_KEY="", ELEVENLABS_API_KEY="")
        # Provider settings blanked (the environment wins over the repository's .env): preview jobs
        # the application queues must never reach a paid provider.
        for k in list(env):
            if k.startswith("OPENAI_") or k.startswith("ELEVENLABS_"):
                env[k] = ""
        self.backend = self.start("local backend", [str(script), str(self.backend_dir)], group=True, env=env,
                                  stdout=open(log, "wb"), stderr=subprocess.STDOUT)
        say(f"starting the local backend (log: {log})")

        def ready():
            if self.backend.poll() is not None:
                raise Failure(f"the local backend stopped:\n{log.read_text()[-2000:]}")
            if "application settings in" not in log.read_text(errors="replace"):
                return False
            env_file = self.backend_dir / ".env"
            if not env_file.exists():
                return False
            values = dict(l.split("=", 1) for l in env_file.read_text().splitlines() if "=" in l)
            try:
                urllib.request.urlopen(values["SUPABASE_URL"] + "/auth/v1/settings", timeout=2).read()
            except urllib.error.HTTPError:
                pass  # an answer all the same
            except Exception:
                return False
            return values
        self.env = wait_for("the local backend", ready, timeout=600, interval=0.2)
        self.log = RequestLog(log)
        say(f"local backend answers at {self.env['SUPABASE_URL']}")

    def psql(self, sql):
        db = self.backend_dir / "db"
        db = db.resolve()
        port = (db / "port").read_text().strip()
        pgbin = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")  # as local-backend
        cmd = [f"{pgbin}/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", str(db), "-p", port,
               "-U", "postgres", "-d", "tivorn"]
        if os.getuid() == 0:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        out = subprocess.run(cmd, input=sql, capture_output=True, text=True, cwd="/")
        if out.returncode != 0:
            raise Failure(f"psql: {out.stderr.strip()}")
        return out.stdout.strip()

    def seed_goal(self):
        owner = self.psql(f"select id from auth.users where email = '{self.env['OWNER_EMAIL']}';")
        self.psql(
            "insert into public.decks (id, topic, category, card_count, visibility, owner_id, created_at) "
            f"select 'scale-' || lpad(n::text, 5, '0'), 'Scale deck ' || n, '{GOAL}', 20, 'public', '{owner}', "
            "       timestamptz '2026-01-01' + n * interval '1 second' "
            f"  from generate_series(1, {DECKS}) as n;")
        say(f"seeded {DECKS} public decks without previews in \"{GOAL}\"")

    def sign_in(self):
        url = self.env["SUPABASE_URL"] + "/auth/v1/token?grant_type=password"
        body = json.dumps({"email": self.env["OWNER_EMAIL"], "password": self.env["OWNER_PASSWORD"]}).encode()
        req = urllib.request.Request(url, data=body, method="POST", headers={
            "apikey": self.env["SUPABASE_ANON_KEY"], "Content-Type": "application/json"})
        reply = json.loads(urllib.request.urlopen(req, timeout=30).read())
        reply.setdefault("expires_at", int(time.time()) + int(reply["expires_in"]))
        self.session = {k: reply[k] for k in ("access_token", "refresh_token", "token_type", "expires_at", "user")}

    # --- application ------------------------------------------------------------------------
    def start_app(self, name, prepare=None):
        home = self.work / name
        data = home / "data" / "Tivorn"
        data.mkdir(parents=True)
        session = data / "supabase_session.json"
        session.write_text(json.dumps(self.session))
        os.chmod(session, 0o600)
        if prepare:
            prepare(data)
        appdir = home / "app"
        appdir.mkdir()
        exe = appdir / "tivorn"
        shutil.copy2(self.build / "src" / "app" / "tivorn-figures", exe)
        shutil.copy2(self.backend_dir / ".env", appdir / ".env")
        os.chmod(appdir / ".env", 0o600)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "WAYLAND", "QT_", "XDG_"))}
        env.update(DISPLAY=self.display, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
                   XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"),
                   XDG_RUNTIME_DIR=str(home / "run"), QT_QPA_PLATFORM="xcb", TIVORN_WIDGET_MAP=str(self.map_path))
        (home / "run").mkdir(mode=0o700)
        self.app = self.start(f"tivorn ({name})", [str(exe)], cwd=str(home), env=env,
                              stdout=open(home / "app.log", "wb"), stderr=subprocess.STDOUT)
        self.cpu = Cpu(self.app.pid)
        self.data = data

        def window():
            if self.app.poll() is not None:
                raise Failure(f"the application ended:\n{(home / 'app.log').read_text()[-2000:]}")
            ids = self.x("search", "--onlyvisible", "--name", "^Tivorn$", check=False).split()
            return ids[0] if ids else None
        self.window = wait_for("the application's window", window, timeout=120)
        self.x("windowmove", self.window, 0, 0)
        self.x("windowsize", self.window, WINDOW[0], WINDOW[1])
        self.cpu.wait_idle("start")
        say(f"application started (pid {self.app.pid}, window {self.window}, data {data})")

    def stop_app(self):
        if self.app:
            self.stop(self.app)
            self.app = None

    def measure(self, what, action, done_idle=True):
        """Runs `action`, then waits for the main thread idle: wall s (to the end of the last busy
        stretch), main-thread CPU s, process CPU s."""
        m0, p0 = self.cpu.main(), self.cpu.process()
        t0 = time.monotonic()
        action()
        end = self.cpu.wait_idle(what)
        main, process = self.cpu.at_last_busy
        return end - t0, main - m0, process - p0


# --- Browse ------------------------------------------------------------------------------------
DECKS_PAGE = "/rest/v1/rpc/browse_decks_by_category"
PREVIEW_ROWS = "/rest/v1/deck_previews"
JOBS = "/rest/v1/generation_jobs"


def settle(h, what, quiet=0.8, timeout=180):
    """Waits until the gateway has had no request from the application for `quiet` s and the
    application's main thread is idle."""
    def quiet_log():
        lines = h.log.requests()
        return not lines or time.monotonic() - lines[-1][0] >= quiet
    wait_for(f"the requests of {what} to end", quiet_log, timeout=timeout)
    h.cpu.wait_idle(what)
    if not quiet_log():
        settle(h, what, quiet, timeout)


def browse_page(h, number, action):
    start = len(h.log.lines)
    m0, p0 = h.cpu.main(), h.cpu.process()
    t0 = time.monotonic()
    asked = lambda: any(p == DECKS_PAGE for _, _, p, _ in h.log.requests(start))
    while True:
        action()
        try:
            wait_for(f"the request of page {number}", asked, timeout=5)
            break
        except Failure:
            if time.monotonic() - t0 > 120:
                raise Failure(f"page {number} was never asked for (see the screenshots)")
    settle(h, f"page {number}")
    reqs = h.log.requests(start)
    last = reqs[-1][0] if reqs else time.monotonic()
    fig = {
        "page": number,
        "requests": len(reqs),
        "preview_rows": sum(1 for _, m, p, _ in reqs if m == "GET" and p == PREVIEW_ROWS),
        "preview_jobs": sum(1 for _, m, p, _ in reqs if m == "POST" and p == JOBS),
        "failed": sum(1 for _, _, _, st in reqs if not st.startswith(("2", "3"))),
        "wall_ms": (last - t0) * 1e3,
        "ui_ms": (h.cpu.at_last_busy[0] - m0) * 1e3,
        "cpu_ms": (h.cpu.at_last_busy[1] - p0) * 1e3,
        "rss_mib": resident_mib(h.app.pid),
    }
    return fig


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def run_browse(h, pages):
    h.start_app("browse")
    t = time.monotonic()
    h.click_on(RAIL["browse"])
    settle(h, "the goal index")
    h.click_on(GOAL_TILE("Languages"))
    settle(h, "the goals under Languages")
    h.click_on(GOAL_TILE("Spanish"))
    settle(h, "the goals under Spanish")
    h.shot("browse-goals")
    goal = h.where(GOAL_TILE("Vocabulary"))
    figures = [browse_page(h, 1, lambda: h.click(goal))]
    h.shot("browse-page-1")
    grid = h.where(DECK_GRID)
    h.x("mousemove", grid[0], grid[1])
    for n in range(2, pages + 1):
        figures.append(browse_page(h, n, lambda: h.x("click", "--repeat", 40, "--delay", 1, 5)))
        f = figures[-1]
        say(f"page {n}: {f['requests']} requests ({f['preview_rows']} preview rows, {f['preview_jobs']} preview jobs), "
            f"{f['wall_ms']:.0f} ms, UI thread {f['ui_ms']:.0f} ms, process {f['cpu_ms']:.0f} ms")
    h.shot(f"browse-page-{pages}")
    open_max = h.psql("select coalesce(max(c), 0) from (select count(*) c from public.generation_jobs g "
                      "where g.job_type = 'deck_preview' and g.status in ('queued', 'running') "
                      "group by coalesce(nullif(g.request ->> 'deck_id', ''), g.deck_id)) s;")
    jobs = h.psql("select count(*) from public.generation_jobs where job_type = 'deck_preview';")
    decks_with = h.psql("select count(distinct coalesce(nullif(request ->> 'deck_id', ''), deck_id)) "
                        "from public.generation_jobs where job_type = 'deck_preview';")
    rss = int(resident_mib(h.app.pid))
    h.results["browse"] = {"pages": figures, "open_jobs_per_deck_max": int(open_max), "preview_jobs": int(jobs),
                           "decks_with_jobs": int(decks_with), "rss_mib": rss, "total_s": time.monotonic() - t}


# --- Theme -------------------------------------------------------------------------------------
def run_theme(h):
    """With the Browse grid alive: Settings, Dark, Light, each switch measured until the main thread
    is idle; screenshots of Settings and Browse in each theme."""
    h.click_on(RAIL["settings"])
    settle(h, "Settings")
    out = {}
    for cycle in (1, 2):
        for name, target in (("dark", THEME_DARK), ("light", THEME_LIGHT)):
            pos = h.where(target)
            wall, ui, cpu = h.measure(f"the switch to {name}", lambda: h.click(pos))
            f = out[f"{name} {cycle}"] = {"wall_ms": wall * 1e3, "ui_ms": ui * 1e3, "cpu_ms": cpu * 1e3}
            say(f"switch to {name}: {wall * 1e3:.0f} ms, UI thread {ui * 1e3:.0f} ms, process {cpu * 1e3:.0f} ms")
            f["shots"] = [str(h.shot(f"settings-{name}-{cycle}"))]
            # What a switch leaves for Browse to do when it is shown again.
            browse = h.where(RAIL["browse"])
            wall, ui, cpu = h.measure("Browse shown", lambda: h.click(browse))
            f["browse_wall_ms"], f["browse_ui_ms"], f["browse_cpu_ms"] = wall * 1e3, ui * 1e3, cpu * 1e3
            f["shots"].append(str(h.shot(f"browse-{name}-{cycle}")))
            h.click_on(RAIL["settings"])
            h.cpu.wait_idle("Settings")
    h.results["theme"] = out


# --- First show of each page ----------------------------------------------------------------------
def page_opener(h, name):
    """What opens a page (Account through Settings' "Manage", Settings already shown): its place
    on the screen, found before the measured click."""
    return h.where(ACCOUNT_MANAGE if name == "account" else RAIL[name])


def close_page(h, name):
    if name == "account":
        h.x("mousemove", "--window", h.window, WINDOW[0] // 2, WINDOW[1] // 2)
        h.key("Escape")
        h.cpu.wait_idle("Account closed")


def run_firstshow(h):
    """After sign-in each page opened once, then after a switch to the dark theme each shown again:
    wall time and main-thread CPU from the click to the main thread idle."""
    h.start_app("firstshow")
    # Sign-in's own loads (Home's, the realtime channel's) done before the first click.
    h.cpu.wait_idle("the start", whole=True)
    out = {"after sign-in": {}, "after the switch": {}}
    for name in FIRST_SHOW_PAGES:
        pos = page_opener(h, name)
        before = h.pixels()
        wall, ui, _ = h.measure(f"{name} shown", lambda: h.click(pos))
        if h.pixels() == before:
            raise Failure(f"opening {name} did not change the screen (see firstshow-*.png)")
        out["after sign-in"][name] = {"wall_ms": wall * 1e3, "ui_ms": ui * 1e3, "shot": str(h.shot(f"firstshow-{name}-light"))}
        say(f"{name} after sign-in: {wall * 1e3:.0f} ms, UI thread {ui * 1e3:.0f} ms")
        close_page(h, name)
    h.click_on(RAIL["settings"])
    h.cpu.wait_idle("Settings")
    dark = h.where(THEME_DARK)
    wall, ui, _ = h.measure("the switch to dark", lambda: h.click(dark))
    out["switch"] = {"wall_ms": wall * 1e3, "ui_ms": ui * 1e3}
    # Settings is shown through the switch: its figure after it is the switch itself.
    for name in ("home",) + FIRST_SHOW_PAGES:
        if name == "settings":
            continue
        if name == "account":
            h.click_on(RAIL["settings"])
            h.cpu.wait_idle("Settings")
        pos = page_opener(h, name)
        wall, ui, _ = h.measure(f"{name} shown after the switch", lambda: h.click(pos))
        out["after the switch"][name] = {"wall_ms": wall * 1e3, "ui_ms": ui * 1e3, "shot": str(h.shot(f"firstshow-{name}-dark"))}
        say(f"{name} after the switch: {wall * 1e3:.0f} ms, UI thread {ui * 1e3:.0f} ms")
        close_page(h, name)
    h.results["firstshow"] = out


# --- The first rating --------------------------------------------------------------------------
def write_review_files(folder):
    """The library (100 decks of 1,000 cards) and a review file with a state for every card, every
    card due, in the shape the application writes them."""
    now = time.time()
    iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t))
    decks, cards = [], {}
    for d in range(LIB_DECKS):
        created = iso(now - 86400 * 40 - d)
        deck_cards = []
        for i in range(LIB_CARDS):
            cid = f"deck-{d}-card-{i}"
            deck_cards.append({"id": cid, "question": f"pregunta {i}", "question_ruby": None, "question_reading": None,
                               "answer": f"answer {i}", "answer_ruby": None, "answer_reading": None,
                               "image_prompt": "", "audio_text": "", "image_bytes": None, "audio_bytes": None})
            due = now - 86400 * (1 + i % 30)
            cards[cid] = {"cardId": cid, "stability": 3.25, "difficulty": 5.5, "reps": 2, "lapses": 0,
                          "lastReview": iso(due - 3 * 86400), "due": iso(due)}
        draft = {"topic": f"Deck {d}", "difficulty": "Beginner", "category": "Languages > Spanish", "focus": None,
                 "format_rules": None, "image_style": None, "language": "Spanish", "answer_language": "English",
                 "voice_id": None, "generation_settings": None, "prompt_log": None, "owner_id": None,
                 "visibility": "private", "source_deck_id": None, "rating_average": None, "rating_count": None,
                 "cards": deck_cards, "generated_at": created, "remote_id": None}
        decks.append({"title": f"Deck {d}", "created_at": created, "tags": [], "remote_id": None, "visibility": None,
                      "owner_id": None, "source_deck_id": None, "rating_average": None, "rating_count": None,
                      "bilingual_mode": None, "draft": draft})
    (folder / "deck_library.json").write_text(json.dumps({"version": 1, "decks": decks}))
    (folder / "srs_state.json").write_text(json.dumps({"version": 1, "cards": cards}))


def file_id(path):
    st = os.stat(path)
    return (st.st_ino, st.st_mtime_ns, st.st_size)


def rate_once(h):
    """Shows the answer, presses "Good": wall s and main-thread CPU s to the file's rewrite and to
    the main thread idle, and whether the screen changed."""
    review = h.data / "srs_state.json"
    h.key("space")
    h.cpu.wait_idle("the answer")
    before_shot = h.pixels()
    before = file_id(review)
    m0 = h.cpu.main()
    t0 = time.monotonic()
    h.key("3")
    written = wait_for("the review file's rewrite", lambda: file_id(review) != before and (time.monotonic(), h.cpu.main()),
                       timeout=120, interval=0.002)
    idle = h.cpu.wait_idle("the next card")
    card_ui = h.cpu.at_last_busy[0] - m0
    changed = h.pixels() != before_shot
    return {"file_ms": (written[0] - t0) * 1e3, "file_ui_ms": (written[1] - m0) * 1e3,
            "card_ms": (idle - t0) * 1e3, "card_ui_ms": card_ui * 1e3, "screen_changed": changed}


def run_rating(h, later=5):
    h.start_app("rating", prepare=write_review_files)
    t = time.monotonic()
    h.cpu.wait_idle("the start with 100,000 states", whole=True)
    h.click_on(RAIL["library"])
    settle(h, "the Library")
    h.click_on(GOAL_TILE("Languages"))
    h.cpu.wait_idle("the Library's Languages")
    h.click_on(GOAL_TILE("Spanish"))
    h.cpu.wait_idle("the Library's Spanish decks")
    h.shot("library")
    review = h.where(LIBRARY_REVIEW)
    library = h.pixels()
    h.click(review)
    h.x("mousemove", "--window", h.window, WINDOW[0] // 2, WINDOW[1] // 2)
    h.cpu.wait_idle("the review screen")
    if h.pixels() == library or not any(w["name"] == "review" for w in h.widgets()):
        raise Failure("the Library's first Review button did not open a review (see library.png)")
    # The learner's time before the first rating: every thread idle.
    h.cpu.wait_idle("the review screen", whole=True)
    h.shot("review")
    first = rate_once(h)
    say(f"first rating: file {first['file_ms']:.0f} ms, next card {first['card_ms']:.0f} ms "
        f"(UI thread {first['card_ui_ms']:.0f} ms)")
    rest = [rate_once(h) for _ in range(later)]
    h.results["rating"] = {"first": first, "later": rest, "states": LIB_DECKS * LIB_CARDS,
                           "file_mib": (h.data / "srs_state.json").stat().st_size / 2**20}


# --- Report ------------------------------------------------------------------------------------
def report(h):
    r = h.results
    load = os.getloadavg()
    print()
    print(f"== Application figures ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, {os.cpu_count()} CPUs)")
    if "browse" in r:
        b = r["browse"]
        pages = b["pages"]
        med = lambda key, lo, hi: statistics.median(p[key] for p in pages[lo - 1:hi])
        n = len(pages)
        deep = max(2, n - 3)
        print(f"Browse, {DECKS} decks in one goal, scrolled to page {n} ({n * PAGE} tiles):")
        print(f"  {'page':>6} {'requests':>9} {'preview rows':>13} {'preview jobs':>13} {'wall ms':>8} {'UI ms':>7} {'CPU ms':>7}")
        for p in pages:
            if p["page"] in (1, 2, 3, 10, 20, 30) or p["page"] >= n - 1:
                print(f"  {p['page']:>6} {p['requests']:>9} {p['preview_rows']:>13} {p['preview_jobs']:>13} "
                      f"{p['wall_ms']:>8.0f} {p['ui_ms']:>7.0f} {p['cpu_ms']:>7.0f}")
        for label, lo, hi in ((f"pages 2-{min(5, n)}", 2, min(5, n)), (f"pages {deep}-{n}", deep, n)):
            print(f"  median {label}: {med('requests', lo, hi):.0f} requests, {med('preview_rows', lo, hi):.0f} preview rows, "
                  f"{med('preview_jobs', lo, hi):.0f} preview jobs, wall {med('wall_ms', lo, hi):.0f} ms, "
                  f"UI thread {med('ui_ms', lo, hi):.0f} ms, process {med('cpu_ms', lo, hi):.0f} ms")
        print(f"  depth ratio (page {n} / page 2 medians): UI thread "
              f"{med('ui_ms', deep, n) / max(1e-9, med('ui_ms', 2, min(5, n))):.2f}, process "
              f"{med('cpu_ms', deep, n) / max(1e-9, med('cpu_ms', 2, min(5, n))):.2f}")
        if n >= 40:
            at40 = pages[39]["rss_mib"]
            print(f"  resident memory: {at40:.0f} MiB after page 40 ({40 * PAGE} tiles), {pages[-1]['rss_mib']:.0f} MiB after "
                  f"page {n} ({n * PAGE} tiles): ratio {pages[-1]['rss_mib'] / max(1e-9, at40):.2f}")
        print(f"  total: {sum(p['requests'] for p in pages)} requests, {sum(p['failed'] for p in pages)} failed; "
              f"{b['preview_jobs']} preview jobs for {b['decks_with_jobs']} decks, at most {b['open_jobs_per_deck_max']} "
              f"open for one deck; application {b['rss_mib']} MiB resident")
    if "theme" in r:
        print("Theme switch on Settings with that Browse grid alive (click to main thread idle), then Browse shown:")
        for name, f in r["theme"].items():
            print(f"  to {name:7}: wall {f['wall_ms']:.0f} ms, UI thread {f['ui_ms']:.0f} ms, process {f['cpu_ms']:.0f} ms; "
                  f"Browse shown after it: wall {f['browse_wall_ms']:.0f} ms, UI thread {f['browse_ui_ms']:.0f} ms")
            print(f"           screenshots {' '.join(f['shots'])}")
    if "rating" in r:
        g = r["rating"]
        f = g["first"]
        later = g["later"]
        m = lambda key: statistics.median(x[key] for x in later)
        print(f"Rating \"Good\" at {g['states']} card states ({g['file_mib']:.1f} MiB review file):")
        print(f"  first: file rewritten {f['file_ms']:.0f} ms (UI thread {f['file_ui_ms']:.0f} ms), next card "
              f"{f['card_ms']:.0f} ms (UI thread {f['card_ui_ms']:.0f} ms), screen changed: {f['screen_changed']}")
        print(f"  later (median of {len(later)}): file rewritten {m('file_ms'):.0f} ms (UI thread {m('file_ui_ms'):.0f} ms), "
              f"next card {m('card_ms'):.0f} ms (UI thread {m('card_ui_ms'):.0f} ms), screens changed: "
              f"{sum(1 for x in later if x['screen_changed'])}/{len(later)}")
        print(f"  first / later (next card): {f['card_ms'] / max(1e-9, m('card_ms')):.1f}x")
    if "firstshow" in r:
        f = r["firstshow"]
        print(f"First show of each page ({DECKS} public decks in one goal, signed in as the owner; click to main thread idle):")
        print(f"  {'page':<10} {'after sign-in':>22} {'after the switch to dark':>26}")
        for name in ("home",) + FIRST_SHOW_PAGES:
            a, b = f["after sign-in"].get(name), f["after the switch"].get(name)
            cell = lambda x: f"{x['ui_ms']:6.0f} UI / {x['wall_ms']:5.0f} wall" if x else f"{'-':>20}"
            print(f"  {name:<10} {cell(a):>22} {cell(b):>26}")
        print(f"  the switch itself (Settings shown): {f['switch']['ui_ms']:.0f} ms UI thread, {f['switch']['wall_ms']:.0f} ms wall")
    print(f"Screenshots: {h.shots}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("TIVORN_BUILD_DIR", str(ROOT / "build")))
    ap.add_argument("--pages", type=int, default=40)
    ap.add_argument("--only", default="browse,theme,rating")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder (logs, screenshots)")
    ap.add_argument("--shots", help="folder for the screenshots (default: BUILD/app-figures)")
    ap.add_argument("--explore", action="store_true", help="start, take a screenshot of the first screen and stop")
    args = ap.parse_args()
    # Asked to stop: through the same clean-up as an error.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    build = Path(args.build)
    for tool in ("Xvfb", "xdotool", "import"):
        if not shutil.which(tool):
            say(f"{tool} is missing: run scripts/setup")
            return 1
    for binary in ("backend/gateway/tivorn-backend", "backend/seed/tivorn-seed"):
        if not os.access(build / binary, os.X_OK):
            say(f"{build / binary} is not built: run scripts/build (or name the build folder with --build)")
            return 1
    # The application with the widget map is built for this harness only, never the user's tivorn.
    say("building tivorn-figures (-DTIVORN_WIDGET_MAP_HOOK=ON)")
    built = subprocess.run([str(ROOT / "scripts" / "build"), "-DTIVORN_WIDGET_MAP_HOOK=ON"],
                           env=dict(os.environ, TIVORN_BUILD_DIR=str(build.resolve()), TIVORN_TARGETS="tivorn-figures"))
    if built.returncode != 0 or not os.access(build / "src/app/tivorn-figures", os.X_OK):
        say(f"{build / 'src/app/tivorn-figures'} could not be built")
        return 1
    h = Harness(args)
    started = time.monotonic()
    failed = True
    try:
        h.start_display()
        h.start_backend()
        h.sign_in()
        if any(k in args.only for k in ("browse", "theme", "firstshow")) or args.explore:
            h.seed_goal()
        if args.explore:
            h.start_app("explore", prepare=write_review_files if args.only == "rating" else None)
            say(f"screenshot {h.shot('explore')}")
            say(f"exploring: DISPLAY={h.display} window {h.window}; touch {h.work}/stop to end")
            wait_for("the stop file", lambda: (h.work / "stop").exists(), timeout=3600, interval=0.5)
            failed = False
            return 0
        only = set(args.only.split(","))
        if "browse" in only or "theme" in only:
            run_browse(h, args.pages)
        if "theme" in only:
            run_theme(h)
        h.stop_app()
        if "firstshow" in only:
            run_firstshow(h)
            h.stop_app()
        if "rating" in only:
            run_rating(h)
            h.stop_app()
        report(h)
        failed = False
        return 0
    except Failure as e:
        say(f"FAILED: {e}")
        return 1
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    except (OSError, subprocess.SubprocessError) as e:
        say(f"FAILED: {e}")
        return 1
    finally:
        # A failed run keeps its folder: the logs and screenshots say where it stopped.
        h.cleanup(failed)
        say(f"took {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
