#!/usr/bin/env bash
# The Debian package of this build tree, as `make package` builds it, checked
# without installing it: its name and fields, every path it holds with its
# owner and mode (the updater's marker is not among them), the desktop file
# it installs, its md5sums, that it has no maintainer scripts (the desktop
# database and the icon cache are refreshed by other packages' file
# triggers), that Depends names the package of every library its ELF files
# need, and lintian with no error and no warning. Installing it in a clean
# root is scripts/package-install-test, which is not part of `make test`.
#   tests/package_test.sh PACKAGE_SCRIPT BUILD_DIR
# Exit status: 0 passed; 77 skipped (a missing tool, outside CI); 1 failed.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: package_test.sh PACKAGE_SCRIPT BUILD_DIR" >&2
  exit 2
fi
package_script=$1
build=$(realpath -e -- "$2")

fail() {
  echo "package test: $*" >&2
  exit 1
}
for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate readelf ldconfig; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    [ -z "${CI:-}" ] || fail "$tool is not installed (run scripts/setup)"
    echo "package test: $tool is not installed (run scripts/setup); skipped" >&2
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$("$package_script" "$build" "$work") || fail "the package was not built"
version=$("$build/bin/vantor" --version)
version=${version#vantor }
arch=$(dpkg --print-architecture)
[ "$deb" = "$work/vantor_${version}_${arch}.deb" ] || fail "the package is $deb"

# ---- The fields.
field() { dpkg-deb --field "$deb" "$1"; }
for pair in "Package=vantor" "Version=$version" "Architecture=$arch" "Section=utils" "Priority=optional" \
  "Recommends=xdg-utils"; do
  [ "$(field "${pair%%=*}")" = "${pair#*=}" ] || fail "${pair%%=*} is '$(field "${pair%%=*}")', not '${pair#*=}'"
done

# ---- Every path, with its owner and mode: the tree under /usr/lib/vantor
# without the marker, the link, the desktop's parts and the documents.
listing=$(dpkg-deb --contents "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' | sort -k3)
icons=""
for side in 128 16 256 32 48 64; do
  icons+="drwxr-xr-x root/root ./usr/share/icons/hicolor/${side}x${side}/
drwxr-xr-x root/root ./usr/share/icons/hicolor/${side}x${side}/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/${side}x${side}/apps/vantor.png
"
done
expected=$(sort -k3 <<EOF
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
lrwxrwxrwx root/root ./usr/bin/vantor -> ../lib/vantor/bin/vantor
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/vantor/
drwxr-xr-x root/root ./usr/lib/vantor/bin/
-rwxr-xr-x root/root ./usr/lib/vantor/bin/vantor
drwxr-xr-x root/root ./usr/lib/vantor/lib/
-rw-r--r-- root/root ./usr/lib/vantor/lib/vantor-shell-gtk.so
drwxr-xr-x root/root ./usr/lib/vantor/share/
drwxr-xr-x root/root ./usr/lib/vantor/share/vantor/
drwxr-xr-x root/root ./usr/lib/vantor/share/vantor/icons/
-rw-r--r-- root/root ./usr/lib/vantor/share/vantor/icons/vantor-tray-symbolic.svg
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/vantor.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vantor/
-rw-r--r-- root/root ./usr/share/doc/vantor/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vantor/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
${icons}drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/vantor.svg
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/vantor.1.gz
EOF
)
[ "$listing" = "$expected" ] || fail "the package holds:
$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$listing") || true)"

# ---- What it installs, and its control files: no maintainer scripts.
tree=$work/tree
dpkg-deb --extract "$deb" "$tree"
dpkg-deb --control "$deb" "$work/control"
[ "$(ls -A "$work/control" | tr '\n' ' ')" = "control md5sums " ] ||
  fail "the control files are $(ls -A "$work/control" | tr '\n' ' ')"
(cd "$tree" && md5sum --check --quiet --strict "$work/control/md5sums") || fail "md5sums does not match the files"
[ "$(grep -c . "$work/control/md5sums")" = "$(cd "$tree" && find . -type f | wc -l)" ] ||
  fail "md5sums does not list every file"
desktop=$tree/usr/share/applications/vantor.desktop
[ "$(grep '^Exec=' "$desktop")" = 'Exec="/usr/bin/vantor" %u' ] || fail "the desktop file's $(grep '^Exec=' "$desktop")"
validated=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $validated"
[ -z "$validated" ] || fail "desktop-file-validate: $validated"
zcat "$tree/usr/share/man/man1/vantor.1.gz" | grep -q -- '--backend' || fail "the manual page names no option"

# ---- Depends names the package that holds each library an ELF file needs.
depends=" $(field Depends | sed 's/([^)]*)//g; s/[ ,|]\+/ /g') "
multiarch=$(dpkg-architecture --query DEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
declare -A needed_by=()
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  for soname in $(readelf --dynamic "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    needed_by[$soname]+=" ${file#"$tree"}"
  done
done < <(find "$tree" -type f -print0)
[ ${#needed_by[@]} -gt 0 ] || fail "the ELF files need no library"
# Each library where the loader finds it, then the package database asked
# once (it names a library by /lib or by /usr/lib, as it was packaged).
declare -A path_of=()
candidates=()
cache=$(ldconfig -p)
for soname in "${!needed_by[@]}"; do
  path=$(awk -v n="$soname" -v dir="/$multiarch/" '$1 == n && index($NF, dir) { print $NF; exit }' <<<"$cache")
  [ -n "$path" ] || fail "the loader finds no $soname (needed by${needed_by[$soname]})"
  path_of[$soname]=$path
  candidates+=("$path" "${path#/usr}" "/usr${path}")
done
declare -A package_of=()
while IFS= read -r line; do
  package_of[${line#*: }]=${line%%:*}
done < <(dpkg-query --search "${candidates[@]}" 2>/dev/null | sed 's/, [^:]*:/:/')
missing=()
for soname in "${!needed_by[@]}"; do
  path=${path_of[$soname]}
  pkg=${package_of[$path]:-${package_of[${path#/usr}]:-${package_of[/usr$path]:-}}}
  [ -n "$pkg" ] || fail "no installed package holds $path"
  [[ $depends == *" $pkg "* ]] || missing+=("$pkg for $soname (needed by${needed_by[$soname]})")
done
[ ${#missing[@]} -eq 0 ] || fail "Depends lacks: ${missing[*]}"

# ---- lintian: no error and no warning. Its informational and pedantic
# tags are kept (the README's packaging section says which and why).
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian:
$lint"
printf '%s\n' "$lint" | grep -Eq '^[EW]: ' && fail "lintian:
$lint"
echo "package test: passed ($deb)"
