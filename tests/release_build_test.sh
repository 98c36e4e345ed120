#!/usr/bin/env bash
# Builds the engine as a packager does (Release: -O3, with the precompiled
# headers), warnings as errors: the optimiser's own warnings only show there.
# One compile at a time, beside the other tests; the tree is kept between
# runs, so a run again compiles only what changed.
#   tests/release_build_test.sh SOURCE_DIR BUILD_DIR CMAKE CXX_COMPILER
set -euo pipefail
source=$1
build=$2
cmake=$3
compiler=$4

# Make, the generator a plain cmake picks, which unlike Ninja makes no folder
# for a rule's output: the files the build copies and draws are built too.
# A tree another generator made goes first.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
"$cmake" -S "$source" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DVANTOR_WERROR=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=OFF -DCMAKE_CXX_COMPILER="$compiler" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
"$cmake" --build "$build" -j 1 --target orlo-core vantor-icons vantor-app-icon
# The precompiled header is in use (not silently left out).
ls "$build"/orlo-core/CMakeFiles/orlo-core.dir/cmake_pch.hxx.gch >/dev/null
