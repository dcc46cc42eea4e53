#!/usr/bin/env bash
# Installs what the tests need on top of what scripts/setup.sh installs: GoogleTest and
# Google Benchmark, the window test's X tools, Chromium and the browser tests' Playwright
# client (it drives Debian's chromium; no browser is downloaded), the private Secret Service
# session, clang 14 with libFuzzer, and the reference tools. Only what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/setup_lib.sh"

install_debian_packages \
  git brotli openssl \
  libgtest-dev libgmock-dev libbenchmark-dev \
  xvfb xauth x11-utils xdotool imagemagick chromium webkit2gtk-driver \
  dbus dbus-x11 gnome-keyring libsecret-tools \
  python3-pil fonts-wqy-microhei \
  clang-14 libfuzzer-14-dev

install_npm_packages "$here/tests/browser"
