#!/usr/bin/env python3
"""Makes a Linux developer's home and measures what our two scans find in it.

The home is filled with the real tools where this machine has them (npm, Yarn 1
and pnpm 9 installed into the fixture, TypeScript's typings installer,
Chromium, ccache, fontconfig, cargo, `gio trash`) and shaped after the
documented Linux layouts of the others. Then the development-cache scan and the
rule scan run on it through the command tool, and each tool place's allocated
bytes (du semantics: st_blocks, each inode once) are set beside what the scans
offer, per catalogue category and per rule. See bench/linux_home.sh.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

MIB = 1 << 20
HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent

DEV_CATEGORIES = ["NodeFrontend", "Rust", "Go", "Python", "JavaJvm", "Homebrew", "Docker", "AiTools", "Xcode", "Ide",
                  "SystemCache"]

# Rules the catalogue leaves off by default: the default scan does not run them.
RULES_OFF_BY_DEFAULT = {"docker_desktop_data", "ai_ollama_models", "ai_lm_studio_models", "mail_cache",
                        "time_machine_snapshots", "spotlight_index_cache", "localization_resources",
                        "duplicate_files_scan", "old_files_scan", "app_residue_scan"}

# Children of the cache folder that a named row (development-cache scan) or a
# named rule (rule scan) claims on Linux; every other child belongs to the
# "User cache" aggregate and the system_cache rule.
DEV_CLAIMED_CACHE = {"yarn", "typescript", "JetBrains", "zed", "Homebrew", "pip", "go-build", "huggingface", "torch",
                     "transformers", "rust-analyzer", "gopls", "pyright", "github-copilot"}
RULE_CLAIMED_CACHE = {"pip", "go-build", "Homebrew", "JetBrains", "typescript", "rust-analyzer", "huggingface",
                      "chromium", "google-chrome", "mozilla", "microsoft-edge", "BraveSoftware", "fontconfig"}

# Folders whose contents belong to a dependency: nothing inside one may be offered.
DEPENDENCY_NAMES = {"node_modules", ".venv", "venv", "site-packages", "vendor"}


def log(msg):
    print(f"[linux_home] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the fixture


class Fixture:
    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.tools = root / "tools"
        self.tmp = root / "tmp"
        self.systmp = root / "systmp"
        self.conf = root / "conf"
        self.tool_status = {}  # tool -> {"source": real|shaped|..., "note": ...}
        self.rng = random.Random(7)

    def env(self, extra=None):
        """The whole environment of every child: nothing of the caller's home leaks in."""
        h = str(self.home)
        env = {
            "PATH": f"{self.tools}/node_modules/.bin:/usr/local/bin:/usr/bin:/bin",
            "HOME": h,
            "USER": "dev",
            "LOGNAME": "dev",
            "LANG": "C.UTF-8",
            "XDG_CACHE_HOME": f"{h}/.cache",
            "XDG_CONFIG_HOME": f"{h}/.config",
            "XDG_DATA_HOME": f"{h}/.local/share",
            "XDG_STATE_HOME": f"{h}/.local/state",
            "XDG_RUNTIME_DIR": str(self.root / "run"),
            "TMPDIR": str(self.tmp),
            "CARGO_HOME": f"{h}/.cargo",
            "GOPATH": f"{h}/go",
            # fontconfig as root would write into /var/cache/fontconfig; this
            # configuration keeps every cache it writes in the user's place.
            "FONTCONFIG_FILE": str(self.conf / "fonts.conf"),
            "npm_config_update_notifier": "false",
            "npm_config_fund": "false",
            "npm_config_audit": "false",
        }
        for var in ("NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR"):
            if os.environ.get(var):
                env[var] = os.environ[var]
        if extra:
            env.update(extra)
        return env

    def run(self, argv, cwd=None, timeout=240, extra=None, input=None):
        log("run " + " ".join(str(a) for a in argv))
        p = subprocess.run([str(a) for a in argv], cwd=str(cwd or self.home), env=self.env(extra), input=input,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True)
        if p.returncode != 0:
            raise RuntimeError(f"{argv[0]} exited {p.returncode}: {p.stdout[-800:]}")
        return p.stdout

    def blob(self, rel, size):
        path = self.home / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(left, 4 * MIB)
                f.write(self.rng.randbytes(n))
                left -= n
        return path

    def text(self, rel, content):
        path = self.home / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
        return path

    def spread(self, rel_dir, total, count, name):
        """`count` files adding up to `total` bytes, sizes varied, named by `name(i)`."""
        weights = [self.rng.uniform(0.2, 1.8) for _ in range(count)]
        scale = total / sum(weights)
        for i, w in enumerate(weights):
            self.blob(f"{rel_dir}/{name(i)}", max(1, int(w * scale)))

    def hexname(self, n=16):
        return "".join(self.rng.choice("0123456789abcdef") for _ in range(n))

    def step(self, tool, source, fn):
        try:
            note = fn()
            self.tool_status[tool] = {"source": source, "status": "made", "note": note or ""}
        except Exception as e:  # a tool that fails is reported, never shaped in its place
            log(f"{tool}: FAILED: {e}")
            self.tool_status[tool] = {"source": source, "status": "failed", "note": str(e)[-400:]}


def make_fixture(fx: Fixture):
    for d in (fx.home, fx.tools, fx.tmp, fx.systmp, fx.conf, fx.root / "run"):
        d.mkdir(parents=True, exist_ok=True)
    os.chmod(fx.root / "run", 0o700)
    (fx.conf / "fonts.conf").write_text(
        '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n<fontconfig>\n'
        "  <dir>/usr/share/fonts</dir>\n  <dir prefix=\"xdg\">fonts</dir>\n"
        "  <cachedir prefix=\"xdg\">fontconfig</cachedir>\n"
        '  <include ignore_missing="yes">/etc/fonts/conf.d</include>\n</fontconfig>\n')

    fx.step("npm tools (yarn@1, pnpm@9, typescript@5)", "real", lambda: make_tools(fx))
    fx.step("npm", "real", lambda: make_npm(fx))
    fx.step("pnpm", "real", lambda: make_pnpm(fx))
    fx.step("yarn", "real", lambda: make_yarn(fx))
    fx.step("typescript", "real (tsserver's typings installer, then npm)", lambda: make_typings(fx))
    fx.step("native addon in node_modules", "shaped", lambda: make_native_addon(fx))
    fx.step("project dist", "shaped", lambda: make_project_dist(fx))
    fx.step("chromium", "real", lambda: make_chromium(fx))
    fx.step("ccache", "real", lambda: make_ccache(fx))
    fx.step("fontconfig", "real", lambda: make_fontconfig(fx))
    fx.step("cargo build", "real", lambda: make_cargo_build(fx))
    fx.step("trash", "real (gio trash)", lambda: make_trash(fx))
    fx.step("vscode/cursor/windsurf", "shaped", lambda: make_electron_editors(fx))
    fx.step("jetbrains", "shaped", lambda: make_jetbrains(fx))
    fx.step("android studio", "shaped", lambda: make_android_studio(fx))
    fx.step("zed", "shaped", lambda: make_zed(fx))
    fx.step("homebrew", "shaped", lambda: make_homebrew(fx))
    fx.step("docker desktop", "shaped", lambda: make_docker(fx))
    fx.step("pip", "shaped", lambda: make_pip(fx))
    fx.step("go", "shaped", lambda: make_go(fx))
    fx.step("cargo registry", "shaped", lambda: make_cargo_registry(fx))
    fx.step("firefox", "shaped", lambda: make_firefox(fx))
    fx.step("user logs", "shaped", lambda: make_logs(fx))


def npm_project(fx, name, pm_argv):
    proj = fx.home / "src" / name
    proj.mkdir(parents=True, exist_ok=True)
    (proj / "package.json").write_text(json.dumps({"name": name, "version": "1.0.0", "private": True}) + "\n")
    fx.run(pm_argv, cwd=proj, timeout=280)
    return proj


def make_tools(fx):
    # The tools live beside the home, with a cache of their own, so nothing of
    # their installation counts as the user's.
    fx.run(["npm", "install", "--prefix", fx.tools, "--cache", fx.root / "tools-npm-cache", "--no-audit",
            "--no-fund", "yarn@1", "pnpm@9", "typescript@5"], cwd=fx.tools)


def make_npm(fx):
    npm_project(fx, "web-app", ["npm", "install", "--no-audit", "--no-fund", "express@4", "axios@1", "typescript@5"])
    (fx.home / "src/web-app/index.js").write_text("const express = require('express');\nexpress();\n")


def make_pnpm(fx):
    npm_project(fx, "pnpm-app", ["pnpm", "add", "express@4", "react@18", "react-dom@18"])
    store = fx.home / ".local/share/pnpm/store"
    if not store.is_dir():
        raise RuntimeError("pnpm left no store in $XDG_DATA_HOME/pnpm/store")
    linked = any(f.stat().st_nlink > 1 for f in (fx.home / "src/pnpm-app/node_modules/.pnpm").rglob("package.json"))
    return "node_modules hard-linked to the store" if linked else "node_modules NOT hard-linked to the store"


def make_yarn(fx):
    npm_project(fx, "yarn-app", ["yarn", "add", "--no-progress", "--non-interactive", "lodash@4", "dayjs@1", "rxjs@7"])
    (fx.home / "src/yarn-app/index.js").write_text(
        "const _ = require('lodash');\nconst dayjs = require('dayjs');\nconsole.log(_.chunk([1, 2], 1), dayjs());\n")


def make_typings(fx):
    # tsserver's typings installer makes ~/.cache/typescript/<version> and puts
    # types-registry there; the registry no longer carries the per-version
    # dist-tags it then asks for, so the types are installed as it would with
    # the tag left out.
    proj = fx.home / "src/yarn-app"
    tsserver = fx.tools / "node_modules/typescript/lib/tsserver.js"
    req = json.dumps({"seq": 1, "type": "request", "command": "open", "arguments": {"file": str(proj / "index.js")}})
    p = subprocess.Popen(["node", str(tsserver), "--disableAutomaticTypingAcquisition=false"], cwd=str(proj),
                         env=fx.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    p.stdin.write(req + "\n")
    p.stdin.flush()
    deadline = time.time() + 120
    done = False
    while time.time() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        if '"endInstallTypes"' in line:
            done = True
            break
    p.stdin.write(json.dumps({"seq": 2, "type": "request", "command": "exit"}) + "\n")
    p.stdin.close()
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
    folders = sorted((fx.home / ".cache/typescript").glob("*/node_modules/types-registry"))
    if not done or not folders:
        raise RuntimeError("the typings installer made no ~/.cache/typescript/<version>")
    cache = folders[0].parent.parent
    fx.run(["npm", "install", "--ignore-scripts", "--save-dev", "--no-audit", "--no-fund", "@types/lodash",
            "@types/express", "@types/react"], cwd=cache)
    return f"{cache.relative_to(fx.home)}: types-registry by tsserver, @types/* by npm"


def make_native_addon(fx):
    # A dependency with an entry point in dist/ and a native addon in
    # build/Release: neither may ever be offered.
    pkg = "src/web-app/node_modules/fixture-native-addon"
    fx.text(f"{pkg}/package.json", json.dumps({"name": "fixture-native-addon", "version": "2.1.0",
                                                "main": "dist/index.js"}) + "\n")
    fx.text(f"{pkg}/dist/index.js", "module.exports = require('../build/Release/addon.node');\n")
    fx.blob(f"{pkg}/build/Release/addon.node", 3 * MIB)
    fx.blob(f"{pkg}/build/Release/obj.target/addon/src/addon.o", 1 * MIB)


def make_project_dist(fx):
    fx.blob("src/web-app/dist/assets/index-4f2a91.js", 2 * MIB)
    fx.blob("src/web-app/dist/assets/index-77b0c3.css", 256 * 1024)
    fx.text("src/web-app/dist/index.html", "<!doctype html><script src=assets/index-4f2a91.js></script>\n")


def make_chromium(fx):
    site = fx.root / "site"
    site.mkdir(exist_ok=True)
    tags = []
    for i in range(20):
        (site / f"chunk{i}.js").write_text(f'var c{i}="' + fx.rng.randbytes(500 * 1024).hex() + '";\n')
        tags.append(f'<script src="chunk{i}.js"></script>')
    (site / "index.html").write_text("<!doctype html><html><body>" + "".join(tags) + "</body></html>\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"], cwd=str(site),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        # The default profile folder under $XDG_CONFIG_HOME, so the disk
        # cache lands in its Linux place, $XDG_CACHE_HOME/chromium.
        fx.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                f"--user-data-dir={fx.home}/.config/chromium", "--virtual-time-budget=8000", "--dump-dom",
                f"http://127.0.0.1:{port}/index.html"], timeout=120)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
    if not (fx.home / ".cache/chromium").is_dir():
        raise RuntimeError("chromium left no ~/.cache/chromium")


def make_ccache(fx):
    src = fx.root / "csrc"
    src.mkdir(exist_ok=True)
    for i in range(12):
        data = ",".join(str(b) for b in fx.rng.randbytes(900 * 1024))
        (src / f"unit{i}.c").write_text(f"static const unsigned char d[] = {{{data}}};\n"
                                        f"int unit{i}(int i) {{ return d[i]; }}\n")
        # CCACHE_DIR stays unset, so ccache keeps its cache in $XDG_CACHE_HOME/ccache.
        fx.run(["ccache", "gcc", "-O0", "-c", f"unit{i}.c", "-o", f"unit{i}.o"], cwd=src)
    if not (fx.home / ".cache/ccache").is_dir():
        raise RuntimeError("ccache left no ~/.cache/ccache")


def make_fontconfig(fx):
    fx.run(["fc-list"])
    if not (fx.home / ".cache/fontconfig").is_dir():
        raise RuntimeError("fc-list left no ~/.cache/fontconfig")


def make_cargo_build(fx):
    rustc = shutil.which("rustc")
    if not rustc:
        raise RuntimeError("no rustc on this machine")
    # The toolchain's own binaries, so no toolchain manager runs in the fixture.
    sysroot = subprocess.run([rustc, "--print", "sysroot"], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.strip()
    cargo = Path(sysroot) / "bin/cargo"
    proj = fx.home / "src/rust-app"
    (proj / "src").mkdir(parents=True, exist_ok=True)
    (proj / "Cargo.toml").write_text('[package]\nname = "rust-app"\nversion = "0.1.0"\nedition = "2021"\n')
    (proj / "src/main.rs").write_text('fn main() {\n    println!("{}", std::env::args().count());\n}\n')
    fx.run([cargo, "build", "--offline", "-q"], cwd=proj,
           extra={"RUSTC": f"{sysroot}/bin/rustc", "PATH": f"{sysroot}/bin:/usr/bin:/bin"})
    return "target/ from `cargo build` (toolchain read from the machine)"


def make_trash(fx):
    names = []
    for i, size in enumerate([6 * MIB, 3 * MIB, 512 * 1024]):
        names.append(fx.blob(f"Documents/old-report-{i}.pdf", size))
    d = fx.home / "Documents/old-screenshots"
    for i in range(8):
        fx.blob(f"Documents/old-screenshots/shot-{i}.png", 700 * 1024)
    names.append(d)
    argv = ["gio", "trash"] + names
    if shutil.which("dbus-run-session"):
        argv = ["dbus-run-session", "--"] + argv
    fx.run(argv)
    if not (fx.home / ".local/share/Trash/info").is_dir():
        raise RuntimeError("gio trash left no ~/.local/share/Trash")


def electron_cache(fx, app, cache_mib, cached_mib):
    base = f".config/{app}"
    fx.spread(f"{base}/Cache/Cache_Data", cache_mib * MIB, 120, lambda i: f"{fx.hexname(16)}_0")
    for n in ("index", "data_0", "data_1", "data_2", "data_3"):
        fx.blob(f"{base}/Cache/Cache_Data/{n}", 8192 if n != "data_3" else 1 * MIB)
    commit = fx.hexname(40)
    fx.spread(f"{base}/CachedData/{commit}", cached_mib * MIB, 40, lambda i: f"{fx.hexname(12)}.code")
    fx.spread(f"{base}/CachedData/{commit}/chrome/js", 1 * MIB, 10, lambda i: f"{fx.hexname(16)}_0")
    fx.text(f"{base}/User/settings.json", '{\n  "editor.fontSize": 13\n}\n')


def make_electron_editors(fx):
    electron_cache(fx, "Code", 22, 16)
    electron_cache(fx, "Cursor", 12, 9)
    electron_cache(fx, "Windsurf", 8, 6)
    fx.spread(".config/Windsurf/User/workspaceStorage/" + fx.hexname(32), 4 * MIB, 6,
              lambda i: ["state.vscdb", "state.vscdb.backup", f"index-{i}.bin"][i % 3] + str(i))


def make_jetbrains(fx):
    for product, mib in (("IntelliJIdea2024.1", 30), ("PyCharm2023.3", 10)):
        base = f".cache/JetBrains/{product}"
        fx.spread(f"{base}/caches", mib * MIB // 2, 30, lambda i: f"content{i}.dat")
        fx.spread(f"{base}/index", mib * MIB // 2, 40, lambda i: f"idx{i}/storage")
        fx.blob(f"{base}/log/idea.log", 300 * 1024)


def make_android_studio(fx):
    base = ".cache/Google/AndroidStudio2024.1"
    fx.spread(f"{base}/caches", 9 * MIB, 30, lambda i: f"content{i}.dat")
    fx.spread(f"{base}/index", 6 * MIB, 20, lambda i: f"idx{i}/storage")
    fx.blob(f"{base}/log/idea.log", 200 * 1024)


def make_zed(fx):
    fx.spread(".cache/zed/node/cache", 4 * MIB, 20, lambda i: f"pkg-{i}.tgz")
    fx.blob(".cache/zed/languages/json-language-server/server.js", 2 * MIB)
    fx.blob(".local/share/zed/db/0-stable/db.sqlite", 3 * MIB)
    fx.spread(".local/share/zed/extensions/installed", 4 * MIB, 8, lambda i: f"ext{i}/extension.wasm")
    fx.spread(".local/share/zed/languages/rust-analyzer", 3 * MIB, 2, lambda i: f"rust-analyzer-{i}")


def make_homebrew(fx):
    fx.spread(".cache/Homebrew/downloads", 11 * MIB, 6,
              lambda i: f"{fx.hexname(64)}--tool{i}-1.{i}.0.x86_64_linux.bottle.tar.gz")
    fx.spread(".cache/Homebrew/api", 1 * MIB, 2, lambda i: ["formula.jws.json", "cask.jws.json"][i])


def make_docker(fx):
    raw = fx.home / ".docker/desktop/vms/0/data/Docker.raw"
    raw.parent.mkdir(parents=True, exist_ok=True)
    with open(raw, "wb") as f:
        f.truncate(2 << 30)
        for off in (0, 64 * MIB, 700 * MIB):
            f.seek(off)
            f.write(fx.rng.randbytes(1 * MIB))
    fx.blob(".docker/desktop/log/host/com.docker.backend.log", 400 * 1024)
    fx.text(".docker/desktop/settings-store.json", '{"MemoryMiB": 4096}\n')
    fx.text(".docker/config.json", '{"auths": {}, "currentContext": "desktop-linux"}\n')
    fx.text(".docker/contexts/meta/" + fx.hexname(64) + "/meta.json", '{"Name": "desktop-linux"}\n')
    fx.spread(".docker/buildx/refs/default/default", 200 * 1024, 4, lambda i: f"ref{i}")


def make_pip(fx):
    fx.spread(".cache/pip/http-v2", 9 * MIB, 40, lambda i: f"{fx.hexname(1)}/{fx.hexname(1)}/{fx.hexname(56)}.body")
    fx.spread(".cache/pip/wheels", 4 * MIB, 4, lambda i: f"{fx.hexname(2)}/{fx.hexname(2)}/pkg{i}-1.0-py3-none-any.whl")


def make_go(fx):
    fx.spread(".cache/go-build", 24 * MIB, 300, lambda i: f"{fx.hexname(2)}/{fx.hexname(64)}-d")
    fx.text(".cache/go-build/README", "This directory holds cached build artifacts from the Go build system.\n")
    fx.spread("go/pkg/mod/cache/download/example.com/lib/@v", 6 * MIB, 6, lambda i: f"v1.{i}.0.zip")
    fx.spread("go/pkg/mod/example.com/lib@v1.5.0", 5 * MIB, 50, lambda i: f"pkg{i % 7}/file{i}.go")


def make_cargo_registry(fx):
    reg = "index.crates.io-6f17d22bba15001f"
    fx.spread(f".cargo/registry/cache/{reg}", 7 * MIB, 20, lambda i: f"crate{i}-0.{i}.0.crate")
    fx.spread(f".cargo/registry/src/{reg}", 12 * MIB, 120, lambda i: f"crate{i % 20}-0.{i % 20}.0/src/m{i}.rs")
    fx.spread(f".cargo/registry/index/{reg}/.cache", 2 * MIB, 30, lambda i: f"{fx.hexname(2)}/{fx.hexname(2)}/c{i}")


def make_firefox(fx):
    fx.spread(".cache/mozilla/firefox/x7k2m9qa.default-release/cache2/entries", 10 * MIB, 80,
              lambda i: fx.hexname(40).upper())


def make_logs(fx):
    fx.blob(".xsession-errors", 2 * MIB)
    fx.blob(".xsession-errors.old", 1 * MIB)
    fx.blob(".local/share/xorg/Xorg.0.log", 512 * 1024)
    fx.blob(".local/share/xorg/Xorg.0.log.old", 256 * 1024)


# ---------------------------------------------------------------- places


def place(rel, label, dev=None, rule=None, source=""):
    return {"rel": rel, "label": label, "dev": dev, "rule": rule, "source": source}


def places(fx):
    """Every tool place of the home: its development-cache category (None: no
    row names it) and its rule (None: no rule names it)."""
    s = {k: v["source"] for k, v in fx.tool_status.items()}
    out = [
        place(".npm", "npm cache", "NodeFrontend", None, s.get("npm")),
        place(".local/share/pnpm/store", "pnpm store", "NodeFrontend", "node_pnpm_store", s.get("pnpm")),
        place(".cache/yarn", "Yarn cache", "NodeFrontend", "system_cache", s.get("yarn")),
        place("src/web-app/node_modules", "node_modules", "NodeFrontend", "node_node_modules_project",
              s.get("npm")),
        place("src/pnpm-app/node_modules", "node_modules", "NodeFrontend", "node_node_modules_project",
              s.get("pnpm")),
        place("src/yarn-app/node_modules", "node_modules", "NodeFrontend", "node_node_modules_project",
              s.get("yarn")),
        place("src/web-app/dist", "dist output", "NodeFrontend", "build_dist_dir", s.get("project dist")),
        place(".cache/typescript", "Language server cache", "Ide", "ide_language_server_cache",
              s.get("typescript")),
        place(".cargo/registry/cache", "Cargo registry cache", "Rust", None, s.get("cargo registry")),
        place(".cargo/registry/src", "Cargo registry source", "Rust", None, s.get("cargo registry")),
        place("src/rust-app/target", "Rust target", "Rust", "rust_target_dir", s.get("cargo build")),
        place(".cache/go-build", "Go build cache", "Go", "go_build_cache", s.get("go")),
        place("go/pkg/mod", "Go module cache", "Go", "go_pkg_mod", s.get("go")),
        place(".cache/pip", "pip cache", "Python", "python_pip_cache", s.get("pip")),
        place(".cache/Homebrew", "Homebrew cache", "Homebrew", "brew_cache", s.get("homebrew")),
        place(".docker/desktop", "Docker Desktop data", "Docker", "docker_desktop_data", s.get("docker desktop")),
        place(".config/Code/Cache", "VS Code cache", "Ide", "ide_vscode_cache", s.get("vscode/cursor/windsurf")),
        place(".config/Code/CachedData", "VS Code cached data", "Ide", "ide_vscode_cache",
              s.get("vscode/cursor/windsurf")),
        place(".config/Cursor/Cache", "Cursor cache", "Ide", None, s.get("vscode/cursor/windsurf")),
        place(".config/Cursor/CachedData", "Cursor cached data", "Ide", None, s.get("vscode/cursor/windsurf")),
        place(".config/Windsurf/Cache", "Windsurf cache", "AiTools", None, s.get("vscode/cursor/windsurf")),
        place(".config/Windsurf/CachedData", "Windsurf cache", "AiTools", None,
              s.get("vscode/cursor/windsurf")),
        place(".config/Windsurf/User", "Windsurf workspace state", "AiTools", None, s.get("vscode/cursor/windsurf")),
        place(".cache/JetBrains", "JetBrains caches", "Ide", "ide_jetbrains_cache", s.get("jetbrains")),
        place(".cache/zed", "Zed cache", "Ide", "system_cache", s.get("zed")),
        place(".local/share/zed", "Zed application data", "Ide", None, s.get("zed")),
        place(".local/share/Trash", "Trash", None, "trash_empty", s.get("trash")),
        place(".xsession-errors", "user logs", None, "system_user_logs", s.get("user logs")),
        place(".xsession-errors.old", "user logs", None, "system_user_logs",
              s.get("user logs")),
        place(".local/share/xorg", "user logs", None, "system_user_logs", s.get("user logs")),
    ]
    # ~/.docker less desktop/: the CLI's metadata.
    docker = fx.home / ".docker"
    if docker.is_dir():
        for child in sorted(docker.iterdir()):
            if child.name != "desktop":
                out.append(place(f".docker/{child.name}", "Docker CLI metadata", "Docker", "docker_desktop_data",
                                 s.get("docker desktop")))
    # Android Studio inside ~/.cache/Google; the rest of Google is plain user cache.
    google = fx.home / ".cache/Google"
    if google.is_dir():
        for child in sorted(google.iterdir()):
            if child.name.startswith("AndroidStudio"):
                out.append(place(f".cache/Google/{child.name}", "Android Studio caches", "Ide", "system_cache",
                                 s.get("android studio")))
            else:
                out.append(place(f".cache/Google/{child.name}", "User cache", "SystemCache",
                                 "system_cache", ""))
    # Every other child of the cache folder: the "User cache" aggregate's,
    # and the system_cache rule's unless another rule claims it.
    cache = fx.home / ".cache"
    named = {"chromium": ("browser_cache", s.get("chromium")), "mozilla": ("browser_cache", s.get("firefox")),
             "fontconfig": ("font_cache", s.get("fontconfig")), "ccache": ("system_cache", s.get("ccache")),
             "pnpm": ("system_cache", s.get("pnpm"))}
    taken = {p["rel"].split("/")[1] for p in out if p["rel"].startswith(".cache/")}
    if cache.is_dir():
        for child in sorted(cache.iterdir()):
            if child.name in taken or child.name in DEV_CLAIMED_CACHE:
                continue
            rule, source = named.get(child.name, ("system_cache", ""))
            if child.name in RULE_CLAIMED_CACHE and child.name not in named:
                rule = None
            out.append(place(f".cache/{child.name}", "User cache", "SystemCache", rule,
                             source or "made by a tool as a side effect"))
    for p in out:
        p["path"] = str(fx.home / p["rel"])
        p["source"] = p["source"] or "?"
    return [p for p in out if os.path.lexists(p["path"])]


# ---------------------------------------------------------------- measuring


class Sizer:
    """du's counting: st_blocks * 512 of every entry, each inode once per set.

    Beside it, per regular file, the smaller of its length and its allocated
    bytes (each inode once): the figure an item should show.
    """

    def __init__(self):
        self.cache = {}

    def inodes(self, path):
        """{(dev, ino): (allocated, capped length)} at and under path (links not followed)."""
        path = os.path.normpath(path)
        if path in self.cache:
            return self.cache[path]
        out = {}

        def add(st):
            alloc = st.st_blocks * 512
            out[(st.st_dev, st.st_ino)] = (alloc, min(alloc, st.st_size) if stat.S_ISREG(st.st_mode) else 0)

        try:
            st = os.lstat(path)
        except OSError:
            self.cache[path] = out
            return out
        add(st)
        if stat.S_ISDIR(st.st_mode):
            for root, dirs, files in os.walk(path):
                for name in dirs + files:
                    try:
                        add(os.lstat(os.path.join(root, name)))
                    except OSError:
                        continue
        self.cache[path] = out
        return out

    def union(self, paths):
        merged = {}
        for p in paths:
            merged.update(self.inodes(p))
        return merged

    def bytes(self, paths):
        return sum(a for a, _ in self.union(paths).values())

    def capped(self, paths):
        return sum(c for _, c in self.union(paths).values())


def du_bytes(paths):
    """`du -s --block-size=1` over the paths together (the check of our own counting)."""
    if not paths:
        return 0
    p = subprocess.run(["du", "-s", "-c", "--block-size=1", "--"] + list(paths), stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return int(p.stdout.strip().splitlines()[-1].split()[0])


def within(child, parent):
    child, parent = os.path.normpath(child), os.path.normpath(parent)
    return child == parent or child.startswith(parent.rstrip("/") + "/")


def outermost(paths):
    out = []
    for p in sorted(set(os.path.normpath(x) for x in paths), key=len):
        if not any(within(p, q) for q in out):
            out.append(p)
    return out


def in_dependency(path, home):
    """The dependency folder that holds `path` strictly inside it, or None."""
    rel = os.path.relpath(path, home)
    if rel.startswith(".."):
        return None
    parts = rel.split("/")
    for i, part in enumerate(parts[:-1]):
        if part in DEPENDENCY_NAMES:
            return "/".join(parts[:i + 1])
        # Cargo's target folder holds the build's own dependencies.
        if part == "target" and (Path(home, *parts[:i]) / "Cargo.toml").exists():
            return "/".join(parts[:i + 1])
    return None


def run_command(args, fx: Fixture, call):
    """One call through the command tool under a private /tmp; its answer's value."""
    tool = SOURCE / "tests/tools/vantor-cmd"
    wrapper = SOURCE / "tests/tools/private-tmp"
    env = fx.env({"VANTOR_BUILD_DIR": str(args.build), "BENCH_DIR": str(fx.root)})
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
    line = json.dumps({"id": 1, "cmd": call["cmd"], "args": {"request": call["request"]}})
    argv = [str(wrapper), str(tool), "--home", str(fx.home), "--temp-root", str(fx.systmp), "--temp", str(fx.systmp)]
    log(f"scan {call['cmd']} with {args.build}/bin/vantor-cmd")
    p = subprocess.run(argv, input=line + "\n", env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=600)
    if p.returncode != 0:
        raise RuntimeError(f"vantor-cmd exited {p.returncode}: {p.stderr[-800:]}")
    for out in p.stdout.splitlines():
        msg = json.loads(out)
        if msg.get("id") == 1:
            if not msg.get("ok"):
                raise RuntimeError(f"{call['cmd']} failed: {msg}")
            return msg["value"]
    raise RuntimeError(f"{call['cmd']}: no answer")


def measure(fx: Fixture, sizer: Sizer, plist, key, items):
    """Present and found per group: `key` of a place, "dev" (its category) or
    "rule" (its rule id). Found: the place's bytes that an item of the same
    group offers; elsewhere: those that only items of other groups offer.

    items: [{"name", "group", "paths": [...], "reported", "safety", "path"}]
    """
    home = str(fx.home)
    inside = [it for it in items if all(within(p, home) for p in it["paths"])]
    outside = [it for it in items if it not in inside]
    item_paths = [p for it in inside for p in it["paths"]]

    def cover(pl, its):
        covered, by = [], set()
        for it in its:
            for r in it["paths"]:
                if within(pl["path"], r):
                    covered.append(pl["path"])
                    by.add(it["name"])
                elif within(r, pl["path"]):
                    covered.append(r)
                    by.add(it["name"])
        return outermost(covered), by

    rows = {}
    for pl in plist:
        group = pl[key]
        if group is None:
            continue
        own, own_by = cover(pl, [it for it in inside if it["group"] == group])
        other, other_by = cover(pl, [it for it in inside if it["group"] != group])
        rows.setdefault(group, []).append({**pl, "own": own, "other": other, "own_by": sorted(own_by),
                                           "other_by": sorted(other_by)})

    def figures(pls):
        present = sizer.bytes([p["path"] for p in pls])
        found = sizer.bytes([c for p in pls for c in p["own"]])
        anywhere = sizer.bytes([c for p in pls for c in p["own"] + p["other"]])
        return {"present": present, "found": found, "found_elsewhere": anywhere - found,
                "share": round(found / present, 4) if present else None}

    order = sorted(rows, key=lambda g: (DEV_CATEGORIES.index(g) if g in DEV_CATEGORIES else 99, g))
    groups = []
    for group in order:
        pls = rows[group]
        groups.append({"group": group, **figures(pls),
                       "reported_by_scan": sum(it["reported"] for it in items if it["group"] == group),
                       "places": len(pls), "sources": sorted({p["source"] for p in pls}),
                       "off_by_default": key == "rule" and group in RULES_OFF_BY_DEFAULT})
    counted = [p for g in order if not (key == "rule" and g in RULES_OFF_BY_DEFAULT) for p in rows[g]]
    total = {**figures(counted), "present_du_check": du_bytes(outermost([p["path"] for p in counted])),
             "reported_by_scan": sum(it["reported"] for it in items),
             "groups_left_out": sorted(g for g in order if key == "rule" and g in RULES_OFF_BY_DEFAULT)}
    all_places = [p["path"] for pls in rows.values() for p in pls]

    # What the scan offers but no place of ours holds.
    unmatched = []
    for it in inside:
        if not any(within(r, p) or within(p, r) for r in it["paths"] for p in all_places):
            unmatched.append({"name": it["name"], "path": it["path"], "allocated": sizer.bytes(it["paths"]),
                              "reported": it["reported"]})

    dependency = []
    for it in items:
        for r in it["paths"] + [it["path"]]:
            dep = in_dependency(r, home)
            if dep:
                dependency.append({"name": it["name"], "path": r, "inside": dep, "safety": it["safety"],
                                   "reported": it["reported"]})
                break

    # Each item by the space it takes, and what two items both count.
    per_item = []
    for it in inside:
        per_item.append({"name": it["name"], "group": it["group"], "path": it["path"], "reported": it["reported"],
                         "allocated": sizer.bytes(it["paths"]), "expected": sizer.capped(it["paths"]),
                         "safety": it["safety"]})
    twice = []
    for i, a in enumerate(inside):
        ia = sizer.union(a["paths"])
        for b in inside[i + 1:]:
            ib = sizer.union(b["paths"])
            shared = sum(v[0] for k, v in ia.items() if k in ib)
            if shared:
                nested = any(within(x, y) or within(y, x) for x in a["paths"] for y in b["paths"])
                twice.append({"a": f"{a['name']}: {a['path']}", "b": f"{b['name']}: {b['path']}",
                              "shared_bytes": shared, "how": "nested paths" if nested else "hard links"})
    union_items = sizer.bytes(item_paths)
    sum_items = sum(x["allocated"] for x in per_item)
    place_rows = []
    for g in order:
        for p in rows[g]:
            place_rows.append({
                "path": p["rel"], "row": p["label"], "group": g, "source": p["source"],
                "present": sizer.bytes([p["path"]]), "found": sizer.bytes(p["own"]),
                "found_elsewhere": sizer.bytes(p["own"] + p["other"]) - sizer.bytes(p["own"]),
                "found_by": p["own_by"], "elsewhere_by": p["other_by"],
                "du_check": du_bytes([p["path"]])})
    return {
        "groups": groups,
        "total": total,
        "places": place_rows,
        "items": per_item,
        "items_outside_home": [{"name": it["name"], "path": it["path"], "reported": it["reported"]}
                               for it in outside],
        "items_in_no_place": unmatched,
        "items_in_dependency_folders": dependency,
        "counted_twice": {"pairs": twice, "sum_of_items_allocated": sum_items, "union_allocated": union_items,
                          "extra_bytes": sum_items - union_items},
    }


def scan_all(args, fx: Fixture):
    sizer = Sizer()
    plist = places(fx)
    result = {"fixture": str(fx.root), "home": str(fx.home), "build": str(args.build),
              "made_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "tools": fx.tool_status}

    dev = run_command(args, fx, {"cmd": "development_cache_scan",
                                 "request": {"roots": [str(fx.home)], "categories": DEV_CATEGORIES}})
    report = dev["report"]
    items = [{"name": it["name"], "group": it["category"], "paths": it.get("reclaim_paths") or [it["path"]],
              "path": it["path"], "reported": it["size_bytes"], "safety": it["safety_level"]}
             for it in report["items"]]
    result["development_cache_scan"] = measure(fx, sizer, plist, "dev", items)
    result["development_cache_scan"]["scan_total_size_bytes"] = report["total_size_bytes"]

    rs = run_command(args, fx, {"cmd": "scan", "request": {"roots": []}})
    findings = rs["report"]["findings"]
    items = [{"name": f["rule_id"], "group": f["rule_id"], "paths": [f["path"]], "path": f["path"],
              "reported": f["size_bytes"], "safety": f["risk"] + ("" if f.get("reclaimable") else " (display only)")}
             for f in findings]
    result["rule_scan"] = measure(fx, sizer, plist, "rule", items)
    result["rule_scan"]["scan_total_bytes"] = rs["report"]["summary"]["total_bytes"]
    return result


# ---------------------------------------------------------------- output


def mb(n):
    return f"{n / 1e6:9.1f}"


def pct(x):
    return "    -" if x is None else f"{100 * x:4.0f}%"


def table(lines, title, part, group_title, key):
    lines.append(title)
    lines.append(f"  {group_title:<36} {'present':>9} {'found':>9} {'share':>6} {'elsewhere':>9} {'scan says':>10}"
                 "  sources")
    for g in part["groups"]:
        name = g["group"] + (" (off by default)" if g["off_by_default"] else "")
        lines.append(f"  {name:<36} {mb(g['present'])} {mb(g['found'])} {pct(g['share']):>6} "
                     f"{mb(g['found_elsewhere'])} {mb(g['reported_by_scan']):>10}  {', '.join(g['sources'])}")
    t = part["total"]
    name = "total, each file once" + (" (rules on by default)" if t["groups_left_out"] else "")
    lines.append(f"  {name:<36} {mb(t['present'])} {mb(t['found'])} {pct(t['share']):>6} "
                 f"{mb(t['found_elsewhere'])} {mb(t['reported_by_scan']):>10}")
    if t["present"] != t["present_du_check"]:
        lines.append(f"  ! du -s over the same places says {t['present_du_check']} bytes")
    lines.append("")
    lines.append("  places (present, found, elsewhere in MB; ! = found, but not by the row its tool belongs to):"
                 if key == "dev" else "  places (present, found, elsewhere in MB):")
    for p in part["places"]:
        mark = " "
        if key == "dev" and p["found_by"] and p["row"] not in p["found_by"]:
            mark = "!"
        by = ", ".join(p["found_by"]) or "-"
        other = f"; elsewhere by: {', '.join(p['elsewhere_by'])}" if p["elsewhere_by"] else ""
        row = f"{p['group']} / {p['row']}" if key == "dev" else p["group"]
        lines.append(f"   {mark}{p['path']:<38} {row:<40} {mb(p['present'])} {mb(p['found'])} "
                     f"{mb(p['found_elsewhere'])}  [{p['source']}]  by: {by}{other}")
        if p["present"] != p["du_check"]:
            lines.append(f"      ! du -s says {p['du_check']} bytes")
    lines.append("")
    lines.append("  items offered inside a dependency folder (must be none):")
    for d in part["items_in_dependency_folders"] or [None]:
        lines.append("    none" if d is None else
                     f"    {d['name']} [{d['safety']}]: {d['path']} (inside {d['inside']}), "
                     f"{mb(d['reported']).strip()} MB")
    lines.append("  counted twice (bytes two items both count):")
    for d in part["counted_twice"]["pairs"] or [None]:
        lines.append("    none" if d is None else
                     f"    {mb(d['shared_bytes']).strip()} MB by {d['how']}: {d['a']}  <->  {d['b']}")
    ct = part["counted_twice"]
    lines.append(f"    items add up to {mb(ct['sum_of_items_allocated']).strip()} MB on disk, "
                 f"{mb(ct['union_allocated']).strip()} MB once each: {mb(ct['extra_bytes']).strip()} MB counted twice")
    lines.append("  items whose figure is off by more than 10 % and 1 MiB from their files' bytes "
                 "(each file once, its length or its allocated bytes where fewer):")
    odd = [i for i in part["items"] if abs(i["reported"] - i["expected"]) > max(MIB, i["expected"] // 10)]
    for i in odd or [None]:
        lines.append("    none" if i is None else
                     f"    {i['name']}: {i['path']}  says {mb(i['reported']).strip()} MB, "
                     f"files {mb(i['expected']).strip()} MB, on disk {mb(i['allocated']).strip()} MB")
    lines.append("  items outside the home:")
    for i in part["items_outside_home"] or [None]:
        lines.append("    none" if i is None else f"    {i['name']}: {i['path']} ({mb(i['reported']).strip()} MB)")
    lines.append("  items in the home but in none of the places above:")
    for i in part["items_in_no_place"] or [None]:
        lines.append("    none" if i is None else
                     f"    {i['name']}: {i['path']} ({mb(i['allocated']).strip()} MB on disk)")
    lines.append("")


def render(result):
    lines = [f"Linux home: {result['home']}", f"build:      {result['build']}", f"made:       {result['made_at']}", "",
             "tools:"]
    for name, st in result["tools"].items():
        lines.append(f"  {name:<40} {st['source']:<48} {st['status']}{'  ' + st['note'] if st['note'] else ''}")
    lines.append("")
    lines.append("MB = 10^6 bytes. present: the places' allocated bytes (du -s --block-size=1, each hard-linked file "
                 "once); found: those of them that an item of the same category (rule) offers; elsewhere: those "
                 "that only items of another category (rule) offer; scan says: the sum of the items' own figures.")
    lines.append("")
    table(lines, "Development-cache scan, per catalogue category (MB)", result["development_cache_scan"], "category",
          "dev")
    table(lines, "Rule scan, per rule (MB)", result["rule_scan"], "rule", "rule")
    return "\n".join(lines) + "\n"


def compare(before, after):
    def fig(g):
        if g is None:
            return "-"
        return f"{mb(g['found']).strip()} of {mb(g['present']).strip()} ({pct(g['share']).strip()})"

    lines = ["Before -> after (MB found of MB present)"]
    for part, title in (("development_cache_scan", "development-cache scan"), ("rule_scan", "rule scan")):
        lines.append(f"  {title}")
        b = {g["group"]: g for g in before[part]["groups"]}
        a = {g["group"]: g for g in after[part]["groups"]}
        for name in list(b) + [n for n in a if n not in b]:
            lines.append(f"    {name:<28} {fig(b.get(name)):>28}  ->  {fig(a.get(name))}")
        rows = [("total", fig(before[part]["total"]), fig(after[part]["total"]))]
        for label, get in (("total the scan says", lambda r: mb(r["total"]["reported_by_scan"]).strip()),
                           ("in dependency folders", lambda r: str(len(r["items_in_dependency_folders"]))),
                           ("MB counted twice", lambda r: mb(r["counted_twice"]["extra_bytes"]).strip())):
            rows.append((label, get(before[part]), get(after[part])))
        for label, x, y in rows:
            lines.append(f"    {label:<28} {x:>28}  ->  {y}")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- main


def check_fixture_path(root: Path):
    real_home = os.path.realpath(os.path.expanduser("~"))
    r = os.path.realpath(root)
    if re.fullmatch(r"/home/[^/]+/?", r) or r in ("/", "/tmp", "/home") or within(real_home, r) or within(r, real_home):
        sys.exit(f"linux_home: refusing fixture folder {root}: choose one apart from any real home")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fixture", default="/tmp/vantor-linux-home", help="folder of the made home (default %(default)s)")
    ap.add_argument("--build", default=os.environ.get("VANTOR_BUILD_DIR", str(SOURCE / "build")),
                    help="build tree whose bin/vantor-cmd runs the scans (default $VANTOR_BUILD_DIR or ./build)")
    ap.add_argument("--out", help="folder for linux_home.txt and linux_home.json (default: the text on stdout, "
                                  "the JSON in the fixture folder)")
    ap.add_argument("--reuse", action="store_true", help="scan the fixture made by an earlier run as it is")
    ap.add_argument("--compare", metavar="BEFORE_JSON", help="also print the change from an earlier run's JSON")
    args = ap.parse_args()
    root = Path(args.fixture).absolute()
    args.build = Path(args.build).absolute()
    check_fixture_path(root)
    if not (args.build / "bin/vantor-cmd").is_file():
        sys.exit(f"linux_home: no {args.build}/bin/vantor-cmd")

    fx = Fixture(root)
    status_file = root / "tools.json"
    if args.reuse:
        if not status_file.is_file():
            sys.exit(f"linux_home: --reuse, but {root} holds no fixture")
        fx.tool_status = json.loads(status_file.read_text())
    else:
        if root.exists() and any(root.iterdir()):
            # Only a folder this script made is ever emptied.
            if not status_file.is_file():
                sys.exit(f"linux_home: {root} is not empty and holds no fixture of ours; choose another --fixture")
            shutil.rmtree(root)
        make_fixture(fx)
        status_file.write_text(json.dumps(fx.tool_status, indent=1) + "\n")

    result = scan_all(args, fx)
    text = render(result)
    if args.compare:
        text += "\n" + compare(json.loads(Path(args.compare).read_text()), result)
    data = json.dumps(result, indent=1, ensure_ascii=False) + "\n"
    if args.out:
        out = Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "linux_home.txt").write_text(text)
        (out / "linux_home.json").write_text(data)
        log(f"wrote {out}/linux_home.txt and linux_home.json")
    else:
        (root / "linux_home.json").write_text(data)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
