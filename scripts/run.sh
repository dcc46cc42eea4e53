#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), builds the application when something changed
# and starts it: a window when there is a display, otherwise the loopback browser mode (open
# the printed address in a browser). The application runs in the folder this was called
# from, with every argument unchanged.
# Everything the set-up and the build print goes to the standard error: the standard output is
# the application's alone (the browser mode's first line is its address).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build-app"
if ! bash "$here/scripts/setup.sh" >&2; then
  # Without the network a machine that built the application once can still build and start it.
  [[ -x "$build/src/shell/quorvelin" ]] || exit 1
  echo "run: the set-up above failed; going on with what is installed and built" >&2
fi
# Configured once; later builds configure again by themselves when a CMake file changed.
if [[ ! -f "$build/CMakeCache.txt" || ! -f "$build/Makefile" && ! -f "$build/build.ninja" ]]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_BUILD_TESTS=OFF -DQUORVELIN_BUILD_BENCH=OFF >&2
fi
cmake --build "$build" -j"$(nproc)" --target quorvelin >&2
exec "$build/src/shell/quorvelin" "$@"
