#!/usr/bin/env bash
# Sets up the machine, builds the application and starts it: a window when there is a
# display, otherwise the loopback browser mode (open the printed address in a browser).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
cmake -S . -B build-app -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_BUILD_TESTS=OFF -DQUORVELIN_BUILD_BENCH=OFF
cmake --build build-app -j"$(nproc)" --target quorvelin
exec ./build-app/src/shell/quorvelin "$@"
