#!/usr/bin/env bash
# scripts/run.sh with its set-up scripts, run for real in a copy of the repository's layout,
# with stand-ins for dpkg-query, apt-get, npm and cmake on the PATH (each logs its arguments and
# prints to the standard output the way the real one does) and a stand-in application that
# prints an address. Checks what reaches the standard output, what the set-up does to
# node_modules, and when the start goes on without the npm registry.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/quorvelin-run-script.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL ($case_name): $*" >&2
  failures=$((failures + 1))
}

# ---- stand-ins ----
bin="$scratch/bin"
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# Every package is installed but those named in FAKE_MISSING.
while (($#)); do
  case "$1" in
    -W) ;;
    -f) shift ;;
    *) [[ " ${FAKE_MISSING:-} " == *" $1 "* ]] || echo "$1 install ok installed" ;;
  esac
  shift
done
EOF
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_LOG"
echo "Reading package lists... Done"
EOF
cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
cat >"$bin/npm" <<'EOF'
#!/usr/bin/env bash
echo "npm $*" >>"$FAKE_LOG"
if [[ "${FAKE_NPM:-}" == offline ]]; then
  echo "npm ERR! code ECONNREFUSED" >&2
  exit 1
fi
mkdir -p node_modules/vite
echo
echo "added 72 packages in 2s"
EOF
cat >"$bin/cmake" <<'EOF'
#!/usr/bin/env bash
# "cmake -S SRC -B BUILD ..." configures; "cmake --build BUILD ..." builds the stand-in
# application when it is not there yet.
echo "cmake $*" >>"$FAKE_LOG"
if [[ "$1" == -S ]]; then
  mkdir -p "$4"
  touch "$4/CMakeCache.txt" "$4/Makefile"
elif [[ "$1" == --build ]]; then
  echo "[100%] Built target quorvelin"
  mkdir -p "$2/src/shell"
  [[ -x "$2/src/shell/quorvelin" ]] || cp "$FAKE_APP" "$2/src/shell/quorvelin"
fi
exit "${FAKE_CMAKE_STATUS:-0}"
EOF
printf '#!/usr/bin/env bash\necho "http://127.0.0.1:41420/?token=abc"\necho "args: $*"\n' >"$bin/app"
export FAKE_APP="$bin/app"
chmod +x "$bin"/*

# A repository copy with the three scripts, the page's package files and, when asked, a
# node_modules (with or without its stamp) and a built application.
make_repo() { # folder, node_modules: none|unstamped|stamped, built: yes|no
  local root="$1"
  mkdir -p "$root/scripts" "$root/frontend"
  cp "$repo/scripts/run.sh" "$repo/scripts/setup.sh" "$repo/scripts/setup_lib.sh" "$root/scripts/"
  echo '{"name":"page"}' >"$root/frontend/package.json"
  echo '{"lockfileVersion":3}' >"$root/frontend/package-lock.json"
  if [[ "$2" != none ]]; then
    mkdir -p "$root/frontend/node_modules/vite"
    echo "hand-installed" >"$root/frontend/node_modules/vite/marker"
  fi
  if [[ "$2" == stamped ]]; then
    sha256sum "$root/frontend/package-lock.json" | cut -d' ' -f1 >"$root/frontend/node_modules/.quorvelin-lock.sha256"
  fi
  if [[ "$3" == yes ]]; then
    mkdir -p "$root/build-app/src/shell"
    touch "$root/build-app/CMakeCache.txt" "$root/build-app/Makefile"
    cp "$FAKE_APP" "$root/build-app/src/shell/quorvelin"
  fi
}

# Runs run.sh of the copy with "--serve --port 0"; sets status, out, err, log.
run_case() { # name, node_modules, built, npm: online|offline, [missing packages]
  case_name="$1"
  local root="$scratch/$1"
  make_repo "$root" "$2" "$3"
  export FAKE_LOG="$root.log" FAKE_NPM="$4" FAKE_MISSING="${5:-}"
  : >"$FAKE_LOG"
  # cmake's configure run makes the build folder; the stand-in application appears with it.
  PATH="$bin:$PATH" bash "$root/scripts/run.sh" --serve --port 0 >"$root.out" 2>"$root.err" </dev/null
  status=$?
  out="$(<"$root.out")"
  err="$(<"$root.err")"
  log="$(<"$FAKE_LOG")"
  root_dir="$root"
}

app_output=$'http://127.0.0.1:41420/?token=abc\nargs: --serve --port 0'

# 1. A hand-installed node_modules without the stamp and no registry: a quick try, a note on
#    the standard error, node_modules kept, and the application starts.
run_case unstamped_offline unstamped yes offline
[[ $status -eq 0 ]] || fail "exit status $status; stderr: $err"
[[ "$out" == "$app_output" ]] || fail "stdout is not the application's alone: $out"
[[ "$err" == *"npm ci failed for $root_dir/frontend (is the npm registry reachable?); going on with the node_modules that is there"* ]] ||
  fail "no note on stderr: $err"
[[ "$(cat "$root_dir/frontend/node_modules/vite/marker" 2>/dev/null)" == hand-installed ]] || fail "node_modules was lost"
[[ ! -e "$root_dir/frontend/node_modules/.quorvelin-lock.sha256" ]] || fail "a stamp was written without an install"
[[ "$log" == *"npm ci "*"--fetch-retries=1 "*"--fetch-retry-maxtimeout=2000 --fetch-timeout=30000"* ]] || fail "npm was not given a quick try: $log"
[[ "$log" == *"cmake --build $root_dir/build-app "* ]] || fail "no build before the start: $log"
compgen -G "$root_dir/frontend/.npm-install.*" >/dev/null && fail "the staging folder was left behind"

# 2. A fresh clone with the registry reachable and a Debian package missing: apt, npm and the
#    build print only to the standard error; the first line of the standard output is the
#    address; the packages are installed with their stamp.
run_case fresh_online none no online libpng-dev
[[ $status -eq 0 ]] || fail "exit status $status; stderr: $err"
[[ "$(head -n1 "$root_dir.out")" == "http://127.0.0.1:41420/?token=abc" ]] || fail "first line: $(head -n1 "$root_dir.out")"
[[ "$out" == "$app_output" ]] || fail "stdout is not the application's alone: $out"
for printed in "Reading package lists... Done" "added 72 packages in 2s" "[100%] Built target quorvelin"; do
  [[ "$err" == *"$printed"* ]] || fail "\"$printed\" is not on stderr"
done
[[ "$log" == *"apt-get install -y -q --no-install-recommends libpng-dev"* ]] || fail "apt-get was not asked: $log"
[[ "$log" == *"npm ci --no-audit --no-fund --loglevel=error"* ]] || fail "npm ci was not run: $log"
[[ "$log" != *"--fetch-retries"* ]] || fail "a first install got the quick try: $log"
[[ -d "$root_dir/frontend/node_modules/vite" ]] || fail "node_modules was not installed"
[[ "$(cat "$root_dir/frontend/node_modules/.quorvelin-lock.sha256")" == "$(sha256sum "$root_dir/frontend/package-lock.json" | cut -d' ' -f1)" ]] ||
  fail "no stamp of the lock file"

# 3. Installed from this lock file: npm is not asked at all.
run_case stamped_offline stamped yes offline
[[ $status -eq 0 && "$out" == "$app_output" ]] || fail "status $status, stdout: $out"
[[ "$log" != *"npm "* ]] || fail "npm was asked: $log"

# 4. No node_modules, no registry, nothing built: the start stops with npm's failure and prints
#    nothing on the standard output.
run_case fresh_offline none no offline
[[ $status -ne 0 ]] || fail "exit status 0"
[[ -z "$out" ]] || fail "stdout: $out"
[[ "$err" == *"npm ci failed for $root_dir/frontend; it has no node_modules yet"* ]] || fail "stderr: $err"
[[ "$log" != *"cmake"* ]] || fail "went on to build: $log"

# 5. No node_modules and no registry, but built before: it goes on, says so, and starts when
#    the build is current; a failing build stops it.
run_case built_offline none yes offline
[[ $status -eq 0 && "$out" == "$app_output" ]] || fail "status $status, stdout: $out"
[[ "$err" == *"run: the set-up above failed; going on with what is installed and built"* ]] || fail "stderr: $err"
export FAKE_CMAKE_STATUS=2
run_case built_offline_broken none yes offline
unset FAKE_CMAKE_STATUS
[[ $status -eq 2 && -z "$out" ]] || fail "status $status, stdout: $out"

if ((failures)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "run.sh: all cases passed"
