#!/bin/sh
# Makes a Linux developer's home with the real tools (and the layouts of the
# others), runs our development-cache scan and rule scan on it through the
# command tool, and prints per category and per rule the bytes present, the
# bytes found and the share, as text and JSON. Not part of `make test`.
#
#   bench/linux_home.sh [--fixture DIR] [--build DIR] [--out DIR] [--reuse] [--compare BEFORE.json]
#
# --fixture  where the home is made (default /tmp/vantor-linux-home; made anew
#            unless --reuse); never a real home
# --build    the build tree whose bin/vantor-cmd scans (default $VANTOR_BUILD_DIR
#            or build/ beside this checkout)
# --out      folder for linux_home.txt and linux_home.json
# --compare  an earlier run's linux_home.json: also prints before -> after
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/linux_home.py" "$@"
