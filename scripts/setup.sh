#!/usr/bin/env bash
# Installs what building and running the application needs on Debian 12 and the page's npm
# packages; only what is missing, so a second run needs no network. The tests need more:
# scripts/setup_tests.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/setup_lib.sh"

install_debian_packages \
  build-essential cmake pkg-config python3 python3-brotli \
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev \
  libpng-dev libjpeg62-turbo-dev libwebp-dev libgif-dev zlib1g-dev libbrotli-dev libisal-dev \
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev \
  nodejs npm

# The page is built by the CMake build (src/assets) with Vite from frontend/node_modules.
install_npm_packages "$here/frontend"
