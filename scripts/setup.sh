#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on Debian 12,
# then installs the page's npm packages from the lock file.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake pkg-config git python3 python3-brotli brotli
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libtbb-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev libgif-dev zlib1g-dev libbrotli-dev libisal-dev
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  xvfb xauth x11-utils xdotool imagemagick chromium webkit2gtk-driver
  dbus dbus-x11 gnome-keyring libsecret-tools
  python3-pil fonts-wqy-microhei openssl
  clang-14 libfuzzer-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from outside Debian's packages on a developer machine
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ -f "$here/frontend/package-lock.json" ]]; then
  (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The browser tests' Playwright client (it drives Debian's chromium; no browser is downloaded).
if [[ -f "$here/tests/browser/package-lock.json" ]]; then
  (cd "$here/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
