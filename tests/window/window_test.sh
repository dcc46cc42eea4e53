#!/usr/bin/env bash
# Starts the real executable under Xvfb and checks the window: found by its title, opened at
# 1280 x 860, not resizable below 960 x 640 but resizable above, and the page has drawn its
# top bar (the bar's strip of a screenshot is not blank); then calls sent by the page in the
# window reach the core (page_command.py).
# Usage: window_test.sh PATH/TO/quorvelin
set -euo pipefail

binary="$(realpath "$1")"
if [[ -z "${QUORVELIN_WINDOW_TEST_INNER:-}" ]]; then
  export QUORVELIN_WINDOW_TEST_INNER=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash "$0" "$binary"
fi

title="Corvenna手绘地图瓦片切图工具"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  # WebKit's helper processes may still be writing their caches for a moment.
  pkill -f -- "$binary --automation" 2>/dev/null || true
  for _ in 1 2 3 4 5; do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.5
  done
  return 0
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f "$work/app.log" ]] && sed 's/^/  app: /' "$work/app.log" >&2
  exit 1
}

# A fresh home: the page's web storage goes to a throw-away folder.
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"
# Nothing leaves the machine: the core's update check and search and the page's base tiles go
# to a closed local port.
closed="https://127.0.0.1:9"
export QUORVELIN_UPDATE_MANIFEST_URL="$closed/version.json" QUORVELIN_TIANDITU_API_BASE="$closed" \
  QUORVELIN_AMAP_TILE_BASE="$closed" QUORVELIN_TENCENT_TILE_BASE="$closed" QUORVELIN_OSM_TILE_BASE="$closed" \
  QUORVELIN_TIANDITU_TILE_BASE="$closed"
launched="$(date +%s.%N)"
"$binary" >"$work/app.log" 2>&1 &
pid=$!
# Seconds since the launch, to the millisecond.
since_launch() { echo "$(date +%s.%N) $launched" | awk '{printf "%.3f", $1 - $2}'; }

wid=""
for _ in $(seq 1 80); do
  wid="$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1 || true)"
  [[ -n "$wid" ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the application ended before showing its window"
  sleep 0.25
done
[[ -n "$wid" ]] || fail "no window titled $title"
echo "window shown: $(since_launch) s after launch"
[[ "$(xdotool getwindowname "$wid")" == "$title" ]] || fail "window title is '$(xdotool getwindowname "$wid")'"

geometry() { xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
# Waits up to 5 s for the window to reach the size $1; prints the size it has.
settle() {
  local size
  for _ in $(seq 1 25); do
    size="$(geometry)"
    [[ "$size" == "$1" ]] && break
    sleep 0.2
  done
  echo "$size"
}
origin() { xwininfo -id "$wid" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4} END {print "+" x "+" y}'; }

size="$(settle 1280x860)"
[[ "$size" == "1280x860" ]] || fail "initial size $size, expected 1280x860"
echo "initial size: $size"

# The top bar: the strip 52 pixels high across the top of the window. A drawn bar holds the
# logo and the title's text, so it shows many colours; a blank one shows one or two.
# Polled often, so that the time of the first paint is measured (reported, not asserted).
bar_colours=0
for _ in $(seq 1 300); do
  import -window root -crop "1280x52$(origin)" +repage "$work/bar.png" 2>/dev/null || true
  bar_colours="$(convert "$work/bar.png" -format '%k' info: 2>/dev/null || echo 0)"
  ((bar_colours > 40)) && break
  sleep 0.1
done
((bar_colours > 40)) || fail "the top bar looks blank ($bar_colours colours)"
echo "top bar drawn: $(since_launch) s after launch"
echo "top bar colours: $bar_colours"
# The main area below the bar is drawn as well (the page's background, not black).
import -window root -crop "1280x860$(origin)" +repage "$work/window.png"
main_mean="$(convert "$work/window.png" -crop 1280x700+0+120 +repage -colorspace gray -format '%[fx:int(255*mean)]' info:)"
((main_mean > 128)) || fail "the main area is dark (mean $main_mean)"

xdotool windowsize "$wid" 500 400
size="$(settle 960x640)"
[[ "$size" == "960x640" ]] || fail "after asking for 500x400 the size is $size, expected 960x640"
echo "smallest size: $size"

xdotool windowsize "$wid" 1400 900
size="$(settle 1400x900)"
[[ "$size" == "1400x900" ]] || fail "after asking for 1400x900 the size is $size"
echo "larger size: $size"

kill -0 "$pid" 2>/dev/null || fail "the application ended during the test"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

# Calls posted by the page in the window reach the core and their replies come back
# (WebDriver drives a second start of the executable, with its --automation flag).
python3 "$(dirname "$0")/page_command.py" "$binary" || fail "page calls in the window"
echo "window test passed"
