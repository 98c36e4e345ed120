#!/usr/bin/env python3
"""Smoke test of the GTK window backend: runs vantor-gtk-driver on a virtual
X display (xvfb-run, no window manager) with a private session bus, or with
no bus at all, and checks the window with the X tools and the page through
the lines the driver prints.

  window_smoke.py --driver PATH --scenario window|script-delivery|no-bus|panel
                  [--screenshot FILE.png]
  window_smoke.py --driver PATH/bin/vantor --scenario program --private-tmp WRAPPER

The program scenario starts the real program on its embedded page, inside
the private-/tmp wrapper (X without access control, reached through its
abstract socket, so the hidden /tmp costs nothing).
"""

import argparse
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback
import time

NO_BUS_LINE = "vantor: no session bus: no menu-bar icon and no notifications"
MAX_PAGE_MESSAGE = 4 * 1024 * 1024


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


class Driver:
    """The driver process: its output lines arrive on a queue."""

    def __init__(self, path, args, env):
        self.proc = subprocess.Popen(
            [path] + args,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            text=True,
        )
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True).start()
        self._errors = queue.Queue()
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
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    for tool in ("xvfb-run", "dbus-run-session", "xdotool", "xprop", "xwininfo"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed", file=sys.stderr)
            return 1
    me = [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]
    env = dict(os.environ)
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"]
    if args.scenario == "no-bus":
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XDG_RUNTIME_DIR", None)
    elif args.scenario == "program":
        # The wrapper gives HOME, TMPDIR and XDG_RUNTIME_DIR of its own.
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -ac", args.private_tmp, "dbus-run-session", "--"]
    else:
        command += ["dbus-run-session", "--"]
    return subprocess.run(command + me, env=env, timeout=170).returncode


if __name__ == "__main__":
    sys.exit(main())
