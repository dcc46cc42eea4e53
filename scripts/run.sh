#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), builds the application when something changed
# and starts it: a window when there is a display, otherwise the loopback browser mode (open
# the printed address in a browser). The application runs in the folder this was called
# from, with every argument unchanged.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build-app"
bash "$here/scripts/setup.sh"
# Configured once; later builds configure again by themselves when a CMake file changed.
if [[ ! -f "$build/CMakeCache.txt" || ! -f "$build/Makefile" && ! -f "$build/build.ninja" ]]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_BUILD_TESTS=OFF -DQUORVELIN_BUILD_BENCH=OFF >&2
fi
# The build's messages go to the standard error: the standard output is the application's.
cmake --build "$build" -j"$(nproc)" --target quorvelin >&2
exec "$build/src/shell/quorvelin" "$@"
