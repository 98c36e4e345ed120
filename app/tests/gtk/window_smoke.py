#!/usr/bin/env python3
"""Smoke test of the GTK window backend: runs vantor-gtk-driver on a virtual
X display (xvfb-run, no window manager) with a private session bus, or with
no bus at all, and checks the window with the X tools and the page through
the lines the driver prints.

  window_smoke.py --driver PATH --scenario window|script-delivery|no-bus|panel
                  [--screenshot FILE.png]
  window_smoke.py --driver PATH/bin/vantor --scenario program|program-window|program-quit|program-no-bus
                  --private-tmp WRAPPER [--watcher PATH] [--screenshot FILE.png]

The program scenarios start the real program on its embedded page, inside
the private-/tmp wrapper (X without access control, reached through its
abstract socket, so the hidden /tmp costs nothing). program-window runs on a
private bus with the tests' StatusNotifier watcher (--watcher) as the
menu-bar host, program-quit on one where that host comes and goes,
program-no-bus without any bus; they skip (77) when a tool is missing,
unless CI is set. Their screenshot is the window as grabbed
(program-window: FILE-light.png and FILE-dark.png) and must lie outside
/tmp, which the wrapper hides.
"""

import argparse
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import traceback
import time
import zlib

NO_BUS_LINE = "vantor: no session bus: no menu-bar icon and no notifications"
MAX_PAGE_MESSAGE = 4 * 1024 * 1024


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


class Driver:
    """The driver process: its output lines arrive on a queue."""

    def __init__(self, path, args, env, merge_stderr=False):
        """With `merge_stderr` the standard error lines arrive with the
        output's (the program speaks there only)."""
        self.proc = subprocess.Popen(
            [path] + args,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
            env=env,
            text=True,
        )
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True).start()
        self._errors = queue.Queue()
        if merge_stderr:
            self._errors.put(None)
        else:
            threading.Thread(target=self._read, args=(self.proc.stderr, self._errors), daemon=True).start()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.put(line.rstrip("\n"))
        into.put(None)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_line(self, prefix, seconds=30):
        """The next line starting with `prefix`; the lines before it are kept in `seen`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"no line {prefix!r} within {seconds} s; got {self.seen[-12:]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failed(f"the driver ended before {prefix!r}; got {self.seen[-12:]}; stderr {self.drain_stderr()}")
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def finish(self, expected_code, seconds=60):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            code = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failed("the driver did not end")
        while True:
            line = self.lines.get(timeout=10)
            if line is None:
                break
            self.seen.append(line)
        check(code == expected_code, f"exit code {code}, expected {expected_code}; stderr {self.drain_stderr()[-20:]}")

    def drain_stderr(self):
        while True:
            try:
                line = self._errors.get(timeout=0.5)
            except queue.Empty:
                break
            if line is None:
                break
            self.stderr.append(line)
        return self.stderr


def x(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=20)


def window_id(name, seconds=30):
    """The mapped window of the driver titled `name` (the tray's fallback icon
    window has the title too, under another class)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        out = x("xdotool", "search", "--onlyvisible", "--name", f"^{name}$")
        ids = [hex(int(i)) for i in out.stdout.split()]
        ours = [i for i in ids if '"vantor", "Vantor"' in x("xprop", "-id", i, "WM_CLASS").stdout]
        if len(ours) == 1:
            return ours[0]
        time.sleep(0.2)
    raise Failed(f"no window named {name!r} was mapped")


def geometry(wid):
    out = x("xwininfo", "-id", wid).stdout
    return int(re.search(r"Width: (\d+)", out).group(1)), int(re.search(r"Height: (\d+)", out).group(1))


def position(wid):
    out = x("xwininfo", "-id", wid).stdout
    return (int(re.search(r"Absolute upper-left X: +(-?\d+)", out).group(1)),
            int(re.search(r"Absolute upper-left Y: +(-?\d+)", out).group(1)))


def wait_geometry(wid, want, seconds=5):
    deadline = time.monotonic() + seconds
    while geometry(wid) != want and time.monotonic() < deadline:
        time.sleep(0.1)
    return geometry(wid)


def check_window(wid):
    check(geometry(wid) == (960, 680), f"start size {geometry(wid)}")
    props = x("xprop", "-id", wid, "WM_NORMAL_HINTS", "WM_CLASS", "_NET_WM_NAME", "_NET_WM_ICON").stdout
    check("program specified minimum size: 960 by 680" in props, f"size hints: {props[:300]}")
    check('WM_CLASS(STRING) = "vantor", "Vantor"' in props, "WM_CLASS")
    check('_NET_WM_NAME(UTF8_STRING) = "Vantor"' in props, "title")
    check("Icon (32 x 32)" in props, "window icon")
    # Shown where the system puts it (no window manager: the corner), and focused.
    check(position(wid) == (0, 0), f"placed at {position(wid)}")
    check(hex(int(x("xdotool", "getwindowfocus").stdout.strip() or "0")) == wid, "focus")
    x("xdotool", "windowsize", wid, "800", "600")
    check(wait_geometry(wid, (960, 680)) == (960, 680), f"after a resize to 800x600: {geometry(wid)}")


# What the page reports of each check, in order.
PAGE_REPORTS = [
    "report roundtrip ok",
    "report order ok",
    "report sent odd messages",
    "report navigate https://example.invalid/ -> vantor-app://app/index.html",
    "report navigate file:///etc/hostname -> vantor-app://app/index.html",
    "report navigate vantor-app://other/index.html -> vantor-app://app/index.html",
    "report navigate data:text/html,hi -> vantor-app://app/index.html",
    "report open null null",
    "report fetch file:///etc/hostname refused",
    "report fetch https://example.invalid/ refused",
    "report inline blocked script-src-elem",
    "report frame about:blank",
    "report final vantor-app://app/index.html",
    "report done ",
]


def check_page(driver):
    driver.wait_line("report done", seconds=60)
    reports = [line for line in driver.seen if line.startswith("report ")]
    check(reports == PAGE_REPORTS, "page reports:\n  " + "\n  ".join(reports))
    check(driver.seen.count("opened main local") == 1, "one page, opened once")
    # Only the string of exactly the limit arrived; objects, numbers and null
    # never reached the host.
    check([l for l in driver.seen if l.startswith("big ")] == [f"big {MAX_PAGE_MESSAGE}"], "message size limit")
    check(not [l for l in driver.seen if l.startswith("unexpected")], "a message that is not a string reached the host")


def check_window_calls(driver, wid):
    driver.send("drag")
    check(driver.wait_line("drag") == "drag error no pointer button is held down over the window", "drag without a button")
    x("xdotool", "mousemove", "--window", wid, "300", "300", "mousedown", "1")
    time.sleep(0.3)
    driver.send("drag")
    line = driver.wait_line("drag")
    x("xdotool", "mouseup", "1")
    check(line == "drag ok", f"drag with the button held: {line}")
    driver.send("off-main")
    check(driver.wait_line("off-main") == "off-main error window calls run on the main loop", "window call off the loop")
    driver.send("size 1200 900")
    driver.wait_line("size ok")
    check(wait_geometry(wid, (1200, 900)) == (1200, 900), "set_size 1200x900")
    driver.send("size 100 100")
    driver.wait_line("size ok")
    check(wait_geometry(wid, (960, 680)) == (960, 680), "set_size below the minimum")
    driver.send("center")
    driver.wait_line("center ok")
    # 960 x 680 on the 1280 x 1024 screen.
    deadline = time.monotonic() + 5
    while position(wid) != (160, 172) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(position(wid) == (160, 172), f"centred at {position(wid)}")
    driver.send("hide")
    driver.wait_line("hidden")
    time.sleep(0.3)
    check("IsUnMapped" in x("xwininfo", "-id", wid).stdout, "hidden")
    driver.send("show")
    driver.wait_line("shown")
    check(window_id("Vantor") == wid, "shown again")


def screenshot(path):
    """The root window as PNG through GDK itself (no screenshot tool is needed)."""
    import ctypes

    gdk = ctypes.CDLL("libgdk-3.so.0")
    pixbuf = ctypes.CDLL("libgdk_pixbuf-2.0.so.0")
    gdk.gdk_init_check.restype = ctypes.c_bool
    if not gdk.gdk_init_check(None, None):
        return False
    gdk.gdk_get_default_root_window.restype = ctypes.c_void_p
    gdk.gdk_pixbuf_get_from_window.restype = ctypes.c_void_p
    gdk.gdk_pixbuf_get_from_window.argtypes = [ctypes.c_void_p] + [ctypes.c_int] * 4
    root = gdk.gdk_get_default_root_window()
    image = gdk.gdk_pixbuf_get_from_window(root, 0, 0, 1280, 1024)
    pixbuf.gdk_pixbuf_savev.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    return bool(pixbuf.gdk_pixbuf_savev(image, path.encode(), b"png", None, None, None))


def scenario_window(driver_path, env, args, extra):
    driver = Driver(driver_path, extra, env)
    driver.wait_line("tray")
    wid = window_id("Vantor")
    check_window(wid)
    check_page(driver)
    # The document set its own title; the window keeps its own.
    check('"Vantor"' in x("xprop", "-id", wid, "_NET_WM_NAME").stdout, "the document's title replaced the window's")
    if args.screenshot:
        check(screenshot(args.screenshot), "screenshot")
    check_window_calls(driver, wid)
    driver.send("quit")
    driver.wait_line("closed")
    driver.finish(3)
    check(driver.seen[-1] == "exit 3", "exit line")
    check(driver.seen[0] == "tray ok", f"the tray: {driver.seen[0]}")


def scenario_no_bus(driver_path, env, args, extra):
    driver = Driver(driver_path, extra, env)
    check(driver.wait_line("tray") == "tray ok", "the tray without a bus")
    window_id("Vantor")
    check_page(driver)
    driver.send("quit")
    driver.finish(3)
    check(driver.drain_stderr() == [NO_BUS_LINE], f"standard error: {driver.stderr}")


def scenario_panel(driver_path, env, args, extra, home):
    # The name typed under "~/" is unique from its first letter there, so the
    # location entry's completion cannot change it.
    picked_file = os.path.join(home, "picked file.txt")
    with open(picked_file, "w") as f:
        f.write("x")
    driver = Driver(driver_path, extra, env)
    window_id("Vantor")
    # The page is quiet before keys go to a dialog.
    driver.wait_line("report done", seconds=90)
    driver.send("panel-main")
    check(driver.wait_line("panel") == "panel error the path picker cannot wait on the main loop", "picker on the loop")

    def answer(title, typed, *keys):
        dialog = window_id(title)
        x("xdotool", "windowfocus", "--sync", dialog)
        time.sleep(1)
        if typed:
            x("xdotool", "key", "ctrl+l")
            time.sleep(1)
            x("xdotool", "type", "--delay", "80", "~/" + typed)
            time.sleep(1.5)
        for key in keys:
            x("xdotool", "key", key)
            time.sleep(1)

    # Awaited on a thread of its own, then started from the main loop, which
    # has the answer through a callback.
    for verb in ("panel-file", "panel-start"):
        driver.send(verb)
        answer("Open a file", None, "Escape")
        check(driver.wait_line("panel") == "panel none", f"{verb}: cancel")
        driver.send(verb)
        answer("Open a file", os.path.basename(picked_file), "Return")
        line = driver.wait_line("panel")
        check(line == "panel path " + picked_file, f"{verb}: chosen file: {line}")
    # The folder picker is the same dialog in another mode; typing into its
    # completing entry is not reliable enough to test a choice there.
    driver.send("panel-folder")
    answer("Choose a folder", None, "Escape")
    check(driver.wait_line("panel") == "panel none", "folder picker cancelled")
    # A picker still open when the loop ends answers instead of hanging.
    driver.send("panel-file")
    window_id("Open a file")
    driver.send("quit")
    check(driver.wait_line("panel") == "panel error the main loop has ended", "picker at the end")
    driver.finish(3)


def scenario_program(program, env):
    """The real program: its window on the embedded page answers the page's
    first call; a second launch only brings it forward; SIGTERM ends it."""
    env = dict(env)
    env["VANTOR_BENCH_FIRST_ANSWER"] = "1"
    proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
    errors = queue.Queue()
    threading.Thread(target=Driver._read, args=(proc.stderr, errors), daemon=True).start()
    seen = []
    try:
        deadline = time.monotonic() + 60
        while not any(line.startswith("vantor-bench first-answer") for line in seen):
            left = deadline - time.monotonic()
            check(left > 0, f"the page's first call was not answered; stderr {seen}")
            try:
                line = errors.get(timeout=left)
            except queue.Empty:
                continue
            check(line is not None, f"the program ended; stderr {seen}")
            seen.append(line)
        wid = window_id("Vantor")
        check_window(wid)
        second = subprocess.run([program], env=env, capture_output=True, text=True, timeout=10)
        check(second.returncode == 0, f"second launch: {second.returncode} {second.stderr}")
        check(len(x("xdotool", "search", "--onlyvisible", "--name", "^Vantor$").stdout.split()) >= 1, "window gone")
        proc.terminate()
        code = proc.wait(timeout=30)
        check(code == 0, f"exit on SIGTERM: {code}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# The settings file a first start writes (scan.parallelism as on two cores),
# with the page in English; each start sets the theme.
SETTINGS = """version = 1

[ui]
theme_mode = "{theme}"
locale_mode = "en-US"
macos_menu_bar_enabled = true

[scan]
project_roots = ["~/"]
exclude_paths = [
    "~/Applications",
    "~/Library/Mobile Documents",
]
exclude_patterns = ["*.app"]
allowed_privacy_scoped_dirs = []
enabled_development_categories = [
    "NodeFrontend",
    "Rust",
    "Go",
    "Python",
    "JavaJvm",
    "Homebrew",
    "AiTools",
    "Xcode",
    "Ide",
]
parallelism = 1
default_select_caution_items = false

[[scan.ai_tool_rules]]
key = "codex"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "claude"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "openclaw"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "gemini"
scan_enabled = true
cleanup_enabled = true

[[scan.ai_tool_rules]]
key = "aider"
scan_enabled = true
cleanup_enabled = true

[monitor]
enabled = true
interval_seconds = 300
threshold_percent = 15

[update]
auto_check_enabled = false

[scheduled_scan]
enabled = false
interval_seconds = 3600
notify_on_result = true

[rules]
"""

FIRST_ANSWER = "vantor-bench first-answer"
# The drawn page has well over a thousand (text, shadows, gradients); a blank
# or half-loaded one has a handful.
MANY_COLOURS = 256


class Fixture:
    """HOME, TMPDIR and XDG_RUNTIME_DIR of the program's starts, made fresh
    inside the private /tmp, with a settings file of the test's."""

    def __init__(self, base_env, bus):
        self.root = tempfile.mkdtemp(prefix="vantor-program-")
        self.home = os.path.join(self.root, "home")
        self.run = os.path.join(self.root, "run")
        os.mkdir(self.home)
        os.mkdir(os.path.join(self.root, "tmp"))
        os.mkdir(self.run, 0o700)
        os.mkdir(os.path.join(self.home, ".van-tor"))
        self.env = {k: v for k, v in base_env.items()
                    if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
                    and not (k.startswith("XDG_") and k.endswith("_HOME"))}
        if bus:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = base_env["DBUS_SESSION_BUS_ADDRESS"]
        self.env.update(HOME=self.home, TMPDIR=os.path.join(self.root, "tmp"), XDG_RUNTIME_DIR=self.run,
                        VANTOR_BENCH_FIRST_ANSWER="1", VANTOR_TRACE_SHELL="1")

    def set_theme(self, theme):
        with open(os.path.join(self.home, ".van-tor", "config.toml"), "w") as f:
            f.write(SETTINGS.format(theme=theme))

    def own_folders(self):
        """Every entry at or below ~/.van-tor and ~/.vantor with its type,
        mode, size and mtime; a missing folder is None."""
        seen = {}
        for top in (".van-tor", ".vantor"):
            root = os.path.join(self.home, top)
            if not os.path.lexists(root):
                seen[top] = None
                continue
            for folder, dirs, files in os.walk(root):
                for name in [""] + dirs + files:
                    path = os.path.join(folder, name) if name else folder
                    st = os.lstat(path)
                    seen[os.path.relpath(path, self.home)] = (st.st_mode, st.st_size, st.st_mtime_ns)
        return seen

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program(Driver):
    """The real program; its standard error is where it speaks."""

    def __init__(self, path, fixture, args=()):
        super().__init__(path, list(args), fixture.env, merge_stderr=True)

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)
        self.finish(0, seconds=20)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def map_state(wid):
    """IsViewable, IsUnMapped, IsUnviewable; "gone" for a window that no longer exists."""
    found = re.search(r"Map State: (\w+)", x("xwininfo", "-id", wid).stdout)
    return found.group(1) if found else "gone"


def titled_windows(name="Vantor"):
    """Every window titled exactly `name` (xdotool's search ignores case),
    mapped or not: its id, class and map state. The program's client leader
    is titled "vantor"; the menu-bar icon's unmapped fallback window is
    titled too, under a class of its own."""
    out = x("xdotool", "search", "--name", f"^{name}$")
    found = []
    for wid in (hex(int(i)) for i in out.stdout.split()):
        props = x("xprop", "-id", wid, "WM_CLASS", "_NET_WM_NAME").stdout
        if f'_NET_WM_NAME(UTF8_STRING) = "{name}"' in props:
            klass = re.search(r"WM_CLASS\(STRING\) = (.*)", props)
            found.append((wid, klass.group(1) if klass else None, map_state(wid)))
    return found


def check_one_window(wid, what):
    """`wid` is the program's only window titled Vantor, and the only one mapped."""
    titled = titled_windows()
    ours = [w for w, klass, _ in titled if klass == '"vantor", "Vantor"']
    mapped = [w for w, _, state in titled if state != "IsUnMapped"]
    check(ours == [wid] and mapped == [wid], f"{what}: windows titled Vantor: {titled}")


def wait_map_state(wid, want, seconds=5):
    deadline = time.monotonic() + seconds
    while map_state(wid) != want and time.monotonic() < deadline:
        time.sleep(0.05)
    return map_state(wid)


def window_pid(wid):
    found = re.search(r"= (\d+)", x("xprop", "-id", wid, "_NET_WM_PID").stdout)
    return int(found.group(1)) if found else None


def request_close(wid):
    """What a window manager sends for the close button: WM_DELETE_WINDOW
    through WM_PROTOCOLS."""
    import ctypes

    protocols = x("xprop", "-id", wid, "WM_PROTOCOLS").stdout
    check("WM_DELETE_WINDOW" in protocols, f"the window does not take WM_DELETE_WINDOW: {protocols}")

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    check(display, "cannot open the display")
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = int(wid, 16)
    event.client.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    check(xlib.XSendEvent(display, int(wid, 16), 0, 0, ctypes.byref(event)) != 0, "XSendEvent")
    xlib.XCloseDisplay(display)  # flushes


class Grab:
    """A window's pixels as import(1) reads them off the screen."""

    def __init__(self, wid):
        out = subprocess.run(["import", "-silent", "-window", wid, "-depth", "8", "ppm:-"],
                             capture_output=True, timeout=20)
        check(out.returncode == 0, f"import: {out.stderr.decode(errors='replace')}")
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", out.stdout)
        check(header is not None, "import gave no 8-bit PPM")
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self.rgb = out.stdout[header.end():]
        check(len(self.rgb) == self.width * self.height * 3, "a short grab")

    def colours(self):
        return len({self.rgb[i:i + 3] for i in range(0, len(self.rgb), 3)})

    def luminance(self):
        """Mean luma (Rec. 709 weights), 0 black to 1 white."""
        n = self.width * self.height * 255
        r, g, b = (sum(self.rgb[c::3]) / n for c in range(3))
        return 0.2126 * r + 0.7152 * g + 0.0722 * b

    def save_png(self, path):
        rows = b"".join(b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3] for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)  # 8-bit RGB
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6))
                    + chunk(b"IEND", b""))


def screenshot_path(path, theme):
    stem, ext = os.path.splitext(path)
    return f"{stem}-{theme}{ext}"


def settled_grab(wid, ready, what, seconds=20):
    """The first grab for which `ready` holds and that the next one repeats:
    the page has drawn what it was waiting for."""
    deadline = time.monotonic() + seconds
    last = None
    while True:
        grab = Grab(wid)
        if last is not None and grab.rgb == last.rgb and ready(grab):
            return grab
        check(time.monotonic() < deadline,
              f"{what}: no steady grab within {seconds} s (last: {grab.colours()} colours, "
              f"luminance {grab.luminance():.3f})")
        last = grab
        time.sleep(0.1)


def tcp_listeners(pid):
    """The listening TCP sockets (IPv4 and IPv6) held by the process or any
    process below it: (pid, local address) pairs."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    tree = {pid}
    while True:
        more = {p for p, parent in parents.items() if parent in tree} - tree
        if not more:
            break
        tree |= more
    found = []
    for p in sorted(tree):
        try:
            sockets = set()
            for fd in os.listdir(f"/proc/{p}/fd"):
                target = os.readlink(f"/proc/{p}/fd/{fd}")
                if target.startswith("socket:["):
                    sockets.add(target[8:-1])
            for table in ("tcp", "tcp6"):
                with open(f"/proc/{p}/net/{table}") as f:
                    for row in f.read().splitlines()[1:]:
                        fields = row.split()
                        if fields[3] == "0A" and fields[9] in sockets:
                            found.append((p, fields[1]))
        except OSError:
            pass  # a process that ended meanwhile
    return found


def press_quit_key(wid):
    """Ctrl+Q typed into the focused window, as a keyboard would."""
    x("xdotool", "windowfocus", "--sync", wid)
    out = x("xdotool", "key", "--clearmodifiers", "ctrl+q")
    check(out.returncode == 0, f"xdotool key: {out.stderr}")


def ends_with(program, code, what, seconds=20):
    """The program ends by itself with `code`, its window gone."""
    try:
        ended = program.proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failed(f"{what}: the program still runs {seconds} s later; window {titled_windows()}")
    check(ended == code, f"{what}: exit code {ended}, expected {code}; output {program.seen[-12:]}")
    program.finish(code)


TRAY_TRACE = "vantor: trace: tray_icon_shown "


def wait_tray(program, shown, seconds=20):
    """Until the program last said the menu-bar icon is shown (or not)."""
    want = TRAY_TRACE + ("true" if shown else "false")
    traced = [line for line in program.seen if line.startswith(TRAY_TRACE)]
    if not traced or traced[-1] != want:
        program.wait_line(want, seconds=seconds)


class Watcher(Driver):
    """The tests' StatusNotifier watcher on the private bus; it gives its
    name up when its input closes."""

    def __init__(self, path, env):
        super().__init__(path, [], env)
        self.wait_line("owned", seconds=10)
        check(status_notifier_host_present(), "the watcher's name is not on the bus")

    def stop(self):
        self.finish(0, seconds=10)
        check(not status_notifier_host_present(), "the watcher's name is still on the bus")


def closes_to_hidden(program, wid, program_path, fixture, what):
    """Closing hides the window, the program runs on, a second launch shows it."""
    request_close(wid)
    state = wait_map_state(wid, "IsUnMapped")
    check(state == "IsUnMapped", f"{what}: after the close request the window is {state}")
    check(program.proc.poll() is None, f"{what}: the program ended on the close request")
    second_launch(program_path, fixture, [], wid, what)


def status_notifier_host_present():
    out = x("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher")
    check(out.returncode == 0, f"cannot ask the bus: {out.stderr}")
    return "boolean true" in out.stdout


def started_window(program):
    """The program's one window, once the page has taken its first answer:
    mapped, at least the smallest size, the process's own."""
    program.wait_line(FIRST_ANSWER, seconds=60)
    wid = window_id("Vantor")
    check_one_window(wid, "start")
    width, height = geometry(wid)
    check(width >= 960 and height >= 680, f"size {width}x{height}")
    pid = window_pid(wid)
    check(pid == program.proc.pid, f"the window's process {pid}, not {program.proc.pid}")
    return wid


def second_launch(program_path, fixture, args, wid, what):
    """A later launch hands over and ends at once; the first's window shows."""
    try:
        second = subprocess.run([program_path] + args, env=fixture.env, capture_output=True, text=True, timeout=2)
    except subprocess.TimeoutExpired:
        raise Failed(f"{what}: the second launch did not end within 2 s")
    check(second.returncode == 0, f"{what}: exit code {second.returncode}; stderr {second.stderr}")
    check(wait_map_state(wid, "IsViewable") == "IsViewable", f"{what}: the window is {map_state(wid)}")
    check_one_window(wid, what)


def scenario_program_window(program_path, env, args):
    """The real program's window on a private bus with a menu-bar host: its
    page applies the settings' theme, it opens no TCP port, closing hides
    it, a second launch only shows it, SIGTERM ends it, and the next start
    is a first instance again."""
    check(not status_notifier_host_present(), "a StatusNotifier host is on the test's bus")
    fixture = Fixture(env, bus=True)
    programs = []
    watcher = Watcher(args.watcher, fixture.env)
    try:
        fixture.set_theme("light")
        first = Program(program_path, fixture)
        programs.append(first)
        wid = started_window(first)
        wait_tray(first, True)
        watcher.wait_line("registered ", seconds=20)
        light = settled_grab(wid, lambda g: g.colours() >= MANY_COLOURS, "light page")
        if args.screenshot:
            light.save_png(screenshot_path(args.screenshot, "light"))
        listeners = tcp_listeners(first.proc.pid)
        check(listeners == [], f"TCP listeners (pid, address): {listeners}")

        before = fixture.own_folders()
        for launch_args in ([], ["vantor://open"]):
            request_close(wid)
            state = wait_map_state(wid, "IsUnMapped")
            check(state == "IsUnMapped", f"after the close request the window is {state}")
            check(first.proc.poll() is None, "the program ended on the close request")
            for shown in ("hidden", "shown"):
                what = " ".join(["vantor"] + launch_args) + f" ({shown})"
                second_launch(program_path, fixture, launch_args, wid, what)
        after = fixture.own_folders()
        check(after == before,
              f"second launches changed ~/.van-tor or ~/.vantor:\n  before {before}\n  after  {after}")
        first.terminate()

        # The same runtime folder: what the ended instance left must not make
        # the next start a second one.
        fixture.set_theme("dark")
        again = Program(program_path, fixture)
        programs.append(again)
        wid = started_window(again)
        # The boot script draws light (Xvfb's system look); only the
        # settings read over the bridge make it dark.
        dark = settled_grab(wid, lambda g: g.colours() >= MANY_COLOURS and g.luminance() < light.luminance() - 0.5,
                            f"dark page (the light one's luminance {light.luminance():.3f})")
        if args.screenshot:
            dark.save_png(screenshot_path(args.screenshot, "dark"))
        again.terminate()
        watcher.stop()
    finally:
        for program in programs:
            program.kill()
        if watcher.proc.poll() is None:
            watcher.proc.kill()
        fixture.remove()


def scenario_program_quit(program_path, env, args):
    """The way out and back on a private bus: with no menu-bar host closing
    the window ends the program with 0, Ctrl+Q always does, and a host that
    comes or goes while the program runs changes what closing does."""
    check(not status_notifier_host_present(), "a StatusNotifier host is on the test's bus")
    fixture = Fixture(env, bus=True)
    programs = []
    watchers = []

    def start():
        program = Program(program_path, fixture)
        programs.append(program)
        return program, started_window(program)

    def host():
        watcher = Watcher(args.watcher, fixture.env)
        watchers.append(watcher)
        return watcher

    try:
        fixture.set_theme("light")
        # No host: closing ends it, and nothing the icon asked for brought one.
        program, wid = start()
        check(not status_notifier_host_present(), "a StatusNotifier host came up on the test's bus")
        request_close(wid)
        ends_with(program, 0, "closed without a host")

        program, wid = start()
        press_quit_key(wid)
        ends_with(program, 0, "Ctrl+Q without a host")

        # A host from the start: closing hides; once it has gone, closing ends it.
        watcher = host()
        program, wid = start()
        wait_tray(program, True)
        closes_to_hidden(program, wid, program_path, fixture, "closed with a host")
        watcher.stop()
        wait_tray(program, False)
        request_close(wid)
        ends_with(program, 0, "closed after the host went")

        # A host that comes while the program runs: closing hides; Ctrl+Q ends it.
        program, wid = start()
        wait_tray(program, False)
        watcher = host()
        wait_tray(program, True)
        closes_to_hidden(program, wid, program_path, fixture, "closed after a host came")
        press_quit_key(wid)
        ends_with(program, 0, "Ctrl+Q with a host")
        watcher.stop()
    finally:
        for program in programs:
            program.kill()
        for watcher in watchers:
            if watcher.proc.poll() is None:
                watcher.proc.kill()
        fixture.remove()


def scenario_program_no_bus(program_path, env, args):
    """No session bus at all: the window still comes, SIGTERM still ends
    it, and with no icon to come back by closing the window ends it."""
    fixture = Fixture(env, bus=False)
    try:
        fixture.set_theme("light")
        program = Program(program_path, fixture)
        try:
            wid = started_window(program)
            check(NO_BUS_LINE in program.seen, f"no word of the missing bus: {program.seen}")
            grab = settled_grab(wid, lambda g: g.colours() >= MANY_COLOURS, "page without a bus")
            if args.screenshot:
                grab.save_png(args.screenshot)
            program.terminate()
        finally:
            program.kill()
        program = Program(program_path, fixture)
        try:
            request_close(started_window(program))
            ends_with(program, 0, "closed without a bus")
        finally:
            program.kill()
    finally:
        fixture.remove()


def inner(args):
    home = tempfile.mkdtemp(prefix="vantor-gtk-")
    try:
        env = dict(os.environ)
        # The web view's data, the file chooser's recent files: never the real home.
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            env[name] = home
        # A sanitizer build: the toolkit's own leaks are let go by library
        # name. Its libraries are mapped by dlopen, and this compiler's leak
        # checker misreads their threads' dynamic TLS (it crashes at exit):
        # it does not follow __tls_get_addr here.
        here = os.path.dirname(os.path.abspath(__file__))
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "intercept_tls_get_addr=0"]))
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"),
                                                      f"suppressions={here}/lsan.supp", "print_suppressions=0"]))
        env["NO_AT_BRIDGE"] = "1"
        env["GTK_A11Y"] = "none"
        extra = ["--script-delivery"] if args.scenario == "script-delivery" else []
        if args.scenario == "program":
            scenario_program(args.driver, env)
        elif args.scenario == "program-window":
            scenario_program_window(args.driver, env, args)
        elif args.scenario == "program-quit":
            scenario_program_quit(args.driver, env, args)
        elif args.scenario == "program-no-bus":
            scenario_program_no_bus(args.driver, env, args)
        elif args.scenario in ("window", "script-delivery"):
            scenario_window(args.driver, env, args, extra)
        elif args.scenario == "no-bus":
            scenario_no_bus(args.driver, env, args, extra)
        elif args.scenario == "panel":
            scenario_panel(args.driver, env, args, extra, home)
        else:
            raise Failed(f"unknown scenario {args.scenario}")
    except Failed as failure:
        if args.screenshot:
            screenshot(args.screenshot)
        traceback.print_exc()
        print(f"FAILED ({args.scenario}): {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"passed: {args.scenario}")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--private-tmp")
    parser.add_argument("--watcher")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    tools = ["xvfb-run", "xdotool", "xprop", "xwininfo"]
    if args.scenario != "program-no-bus":
        tools += ["dbus-run-session"]
    if args.scenario in ("program-window", "program-quit"):
        tools += ["dbus-send"]
    if args.scenario in ("program-window", "program-quit", "program-no-bus"):
        tools += ["import", "unshare"]
    for tool in tools:
        if shutil.which(tool) is None:
            # The desktop checks of the program skip without their tools, except in CI.
            skip = args.scenario.startswith("program-") and not os.environ.get("CI")
            print(f"{tool} is not installed{'; skipped' if skip else ''}", file=sys.stderr)
            return 77 if skip else 1
    me = [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]
    env = dict(os.environ)
    # Nothing reaches the developer's desktop or user bus: the display and
    # the bus are the ones made here.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"]
    if args.scenario == "no-bus":
        env.pop("XDG_RUNTIME_DIR", None)
    elif args.scenario in ("program", "program-window", "program-quit", "program-no-bus"):
        # The wrapper gives HOME, TMPDIR and XDG_RUNTIME_DIR of its own.
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -ac", args.private_tmp]
        if args.scenario != "program-no-bus":
            command += ["dbus-run-session", "--"]
    else:
        command += ["dbus-run-session", "--"]
    return subprocess.run(command + me, env=env, timeout=170).returncode


if __name__ == "__main__":
    sys.exit(main())
