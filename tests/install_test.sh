#!/usr/bin/env bash
# The installed application in a temporary home, as the README installs it:
# `cmake --install` into ~/.local beside other programs' files, then the
# scheme registration's two commands. Checks the desktop file and the icons,
# the link and the marker, a start of the loopback backend through the link
# (it serves the page), the scheme's handler before and after `xdg-mime
# default`, and the Exec line of a prefix holding characters the desktop
# entry rules escape. The updater's side (only ~/.local/lib/vantor is
# replaced) is checked by app/tests/update_install_test.cpp (UpdateRoad).
#   tests/install_test.sh PRIVATE_TMP CMAKE BUILD_DIR NODE
# Everything runs inside PRIVATE_TMP: the program's scan lists /tmp.
# Exit status: 0 passed; 77 skipped (a missing tool or privilege, outside
# CI); 1 failed.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: install_test.sh PRIVATE_TMP CMAKE BUILD_DIR NODE" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
wrapper=$(realpath -e -- "$1")
cmake=$2
build=$(realpath -e -- "$3")
node=$4

fail() {
  echo "install test: $*" >&2
  exit 1
}

if [ -z "${VANTOR_INSTALL_TEST_INSIDE:-}" ]; then
  for tool in desktop-file-validate update-desktop-database xdg-mime curl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      [ -z "${CI:-}" ] || fail "$tool is not installed (run scripts/setup)"
      echo "install test: $tool is not installed (run scripts/setup); skipped" >&2
      exit 77
    fi
  done
  VANTOR_INSTALL_TEST_INSIDE=1 exec "$wrapper" "$BASH" "$0" "$@"
fi

# Inside a private /tmp from here on; nothing of the desktop the test runs
# on may answer or be written to.
root=$(mktemp -d /tmp/install-test.XXXXXX)
export HOME=$root/home TMPDIR=$root/tmp XDG_RUNTIME_DIR=$root/run
mkdir -p "$HOME" "$TMPDIR"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION \
  GNOME_DESKTOP_SESSION_ID MATE_DESKTOP_SESSION_ID DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
cd "$HOME"
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT

# Other programs' files in the prefix, which the install leaves alone.
mkdir -p ~/.local/bin ~/.local/share
printf '#!/bin/sh\necho another program\n' >~/.local/bin/other
chmod 0755 ~/.local/bin/other
printf 'kept\n' >~/.local/share/keep
others() { (cd ~/.local && stat -c '%n %A' bin/other share/keep && sha256sum bin/other share/keep); }
others_before=$(others)

"$cmake" --install "$build" --prefix "$HOME/.local" >"$root/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$root/install.log")"
update-desktop-database ~/.local/share/applications

# ---- The layout: the tree with the only marker, the link into it.
[ -L ~/.local/bin/vantor ] || fail "the prefix's bin/vantor is not a link"
[ "$(readlink ~/.local/bin/vantor)" = ../lib/vantor/bin/vantor ] ||
  fail "the prefix's bin/vantor links to $(readlink ~/.local/bin/vantor)"
[[ -f ~/.local/lib/vantor/bin/vantor && -x ~/.local/lib/vantor/bin/vantor ]] ||
  fail "no program in ~/.local/lib/vantor/bin"
markers=$(cd ~/.local && find . -name .vantor-install)
[ "$markers" = ./lib/vantor/.vantor-install ] || fail "the markers in ~/.local: ${markers:-none}"
[ -f ~/.local/lib/vantor/.vantor-install ] || fail "the marker is not a file"
[ "$(ls -A ~/.local/bin | tr '\n' ' ')" = "other vantor " ] || fail "the prefix's bin holds $(ls -A ~/.local/bin)"
[ "$(ls -A ~/.local/lib | tr '\n' ' ')" = "vantor " ] || fail "the prefix's lib holds $(ls -A ~/.local/lib)"
[ "$(others)" = "$others_before" ] || fail "the install changed bin/other or share/keep"

# ---- The desktop file and the icons.
desktop=~/.local/share/applications/vantor.desktop
[ -f "$desktop" ] || fail "no $desktop"
expected="[Desktop Entry]
Type=Application
Name=Vantor
GenericName=Disk Space Cleaner
GenericName[zh_CN]=磁盘空间清理工具
Comment=Reclaim disk space taken by caches and build outputs, with a restore area to put it back
Comment[zh_CN]=释放缓存和构建产物占用的磁盘空间，可从恢复中心放回
Keywords=disk;space;cleanup;cache;build;restore;
Keywords[zh_CN]=磁盘;空间;清理;缓存;构建;恢复;
Exec=\"$HOME/.local/bin/vantor\" %u
Icon=vantor
Terminal=false
Categories=Utility;FileTools;
StartupWMClass=Vantor
MimeType=x-scheme-handler/vantor;"
[ "$(cat "$desktop")" = "$expected" ] || fail "the desktop file:
$(diff <(printf '%s\n' "$expected") "$desktop" || true)"
# Clean means silent: no error, warning or hint (a hint names a second main
# category, which puts the entry twice in a menu).
validated=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $validated"
[ -z "$validated" ] || fail "desktop-file-validate: $validated"
"$node" "$here/install_icons_check.mjs" ~/.local/share/icons/hicolor || fail "the icons (above)"
grep -q '^\.TH VANTOR "1"' ~/.local/share/man/man1/vantor.1 || fail "no manual page in ~/.local/share/man/man1"

# ---- The loopback backend started through the link serves the page.
~/.local/bin/vantor --backend=http >"$root/program.log" 2>&1 &
pid=$!
launch=$XDG_RUNTIME_DIR/vantor/launch-url
for _ in $(seq 400); do
  [ ! -f "$launch" ] || break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before it wrote launch-url: $(cat "$root/program.log")"
  sleep 0.05
done
[ -f "$launch" ] || fail "no $launch after 20 s: $(cat "$root/program.log")"
[ "$(readlink "/proc/$pid/exe")" = "$HOME/.local/lib/vantor/bin/vantor" ] ||
  fail "the link ran $(readlink "/proc/$pid/exe")"
[ "$(stat -c %a "$launch")" = 600 ] || fail "launch-url has mode $(stat -c %a "$launch"), not 600"
# The address holds the launch's token: read, never printed.
url=$(cat "$launch")
case $url in
  http://127.0.0.1:*/#token=?*) ;;
  *) fail "launch-url holds no loopback address with a token" ;;
esac
page=$(curl --silent --show-error --fail --max-time 10 "${url%%#*}" 2>"$root/curl.log") ||
  fail "fetching the page failed: $(cat "$root/curl.log")"
grep -q '<title>Van Tor</title>' <<<"$page" || fail "the answer is not the page (no title)"
grep -q '<meta http-equiv="Content-Security-Policy"' <<<"$page" || fail "the page carries no Content-Security-Policy"
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || fail "the program ended with $code after SIGTERM: $(cat "$root/program.log")"

# ---- The scheme's handler: the desktop database names it, and it is the
# default before `xdg-mime default` has run and after.
cache=~/.local/share/applications/mimeinfo.cache
[ "$(head -n 1 "$cache")" = '[MIME Cache]' ] || fail "$cache has no [MIME Cache] group"
grep -qx 'x-scheme-handler/vantor=vantor.desktop;' "$cache" || fail "$cache: $(cat "$cache")"
answer=$(xdg-mime query default x-scheme-handler/vantor)
[ "$answer" = vantor.desktop ] || fail "before xdg-mime default, the handler is '$answer'"
# A home a desktop session has used holds ~/.config. The temporary one gets
# it too: xdg-utils 1.2 (Debian 13) touches ~/.config/mimeapps.list before
# it creates the folder, so in a home without it `xdg-mime default` writes
# nothing and still exits 0.
mkdir -p ~/.config
xdg-mime default vantor.desktop x-scheme-handler/vantor
answer=$(xdg-mime query default x-scheme-handler/vantor)
[ "$answer" = vantor.desktop ] || fail "after xdg-mime default, the handler is '$answer'"
grep -qx 'x-scheme-handler/vantor=vantor.desktop;\?' ~/.config/mimeapps.list ||
  fail "xdg-mime default did not write the temporary home's mimeapps.list"
[ "$(others)" = "$others_before" ] || fail "bin/other or share/keep changed"

# ---- A prefix with a space, quotes, a dollar, backquotes and a percent
# sign (staged with DESTDIR): Exec quotes it as the desktop entry rules say.
odd='/opt/my "odd" $dir `back` 100%'
DESTDIR=$root/stage "$cmake" --install "$build" --prefix "$odd" >"$root/install.log" 2>&1 ||
  fail "cmake --install into an odd prefix failed: $(cat "$root/install.log")"
staged=$root/stage$odd/share/applications/vantor.desktop
exec_line='Exec="/opt/my \\"odd\\" \\$dir \\`back\\` 100%%/bin/vantor" %u'
[ "$(grep '^Exec=' "$staged")" = "$exec_line" ] || fail "the odd prefix's $(grep '^Exec=' "$staged")"
validated=$(desktop-file-validate "$staged" 2>&1) || fail "desktop-file-validate (odd prefix): $validated"
[ -z "$validated" ] || fail "desktop-file-validate (odd prefix): $validated"
echo "install test: passed"
