#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz and runs each of them for a while, all at once.
#
#   bash scripts/fuzz.sh [seconds per target, default 20] [target ...]
#
# Each target starts from its seeds in fuzz/corpus/<target>/ (read only; what it learns stays
# in build-fuzz/corpus/<target>/). A crash leaves its input in build-fuzz/crashes/<target>/
# and fails the run: turn that input into a regular test case before fixing it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

seconds="${1:-20}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(http_request command_args store_files search_reply update_manifest png jpeg webp gif big_claims)
fi
jobs="${QUORVELIN_FUZZ_JOBS:-4}"

cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz -j"$jobs"

# The targets write their inputs to files: a memory file system keeps them fast.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
pids=()
for target in "${targets[@]}"; do
  work="build-fuzz/corpus/$target"
  crashes="build-fuzz/crashes/$target"
  mkdir -p "$work" "$crashes"
  # -rss_limit_mb: a reader that allocates for a claimed size instead of the data fails here.
  # big_claims takes larger inputs (its seeds claim gigabytes in up to 32 KB) and fails on any
  # single allocation over 256 MB as well.
  limits=(-rss_limit_mb=2048 -max_len=16384)
  if [[ "$target" == big_claims ]]; then limits=(-rss_limit_mb=2048 -malloc_limit_mb=256 -max_len=65536); fi
  "build-fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=25 "${limits[@]}" \
    -artifact_prefix="$crashes/" -print_final_stats=1 \
    >"build-fuzz/$target.log" 2>&1 &
  pids+=("$!")
done

failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
done
for target in "${targets[@]}"; do
  printf '%-14s %s\n' "$target" "$(grep -E '^stat::number_of_executed_units' "build-fuzz/$target.log" | awk '{print $2 " runs"}')"
done
if ((${#failed[@]})); then
  for target in "${failed[@]}"; do
    echo "fuzz target $target failed; its log: build-fuzz/$target.log, its input: build-fuzz/crashes/$target/" >&2
    tail -n 40 "build-fuzz/$target.log" >&2
  done
  exit 1
fi
echo "every fuzz target ran ${seconds} s without a fault"
