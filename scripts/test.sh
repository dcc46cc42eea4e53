#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
bash scripts/setup_tests.sh
jobs="$(nproc)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_BUILD_TESTS=ON -DQUORVELIN_BUILD_BENCH=ON -DQUORVELIN_BUILD_SHELL=ON
cmake --build build -j"$jobs"

# The page's own logic (Vitest).
(cd frontend && npx vitest run)

# The C++ tests (CTest); the platform tests need a session bus with a Secret Service.
bash scripts/with_session.sh ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900

# The whole page in Chromium against the loopback browser mode (the window test under Xvfb is
# one of the CTest tests above).
# Every *.test.mjs file of tests/browser, two files at a time (each starts its own browser and
# servers), inside the private D-Bus session so that cloud settings reach a Secret Service;
# screenshots under build/screenshots.
(cd tests/browser && QUORVELIN_BINARY="$here/build/src/shell/quorvelin" \
  QUORVELIN_SCREENSHOTS="$here/build/screenshots" \
  bash "$here/scripts/with_session.sh" node --test --test-concurrency=2 ./*.test.mjs)

# The C++ unit tests once more under GCC's AddressSanitizer and UndefinedBehaviorSanitizer, so
# that a memory fault on any path the tests reach fails the run. This build leaves out the
# embedded page and the executable, and with them the window and browser tests; no benchmarks.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_BUILD_TESTS=ON -DQUORVELIN_BUILD_BENCH=OFF \
  -DQUORVELIN_BUILD_SHELL=ON -DQUORVELIN_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1" \
LSAN_OPTIONS="suppressions=$here/tests/sanitizer/lsan.supp" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  bash scripts/with_session.sh ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900

# Every fuzz target (fuzz/, clang 14 + libFuzzer in build-fuzz) for 20 seconds, all at once, so
# that a fresh crash shows up.
QUORVELIN_FUZZ_JOBS="$jobs" bash scripts/fuzz.sh 20
