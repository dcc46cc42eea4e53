#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# (GNOME Keyring), as a desktop session would give the application.
set -euo pipefail
if [[ "${1:-}" != "--inside" ]]; then
  exec dbus-run-session -- bash "$0" --inside "$@"
fi
shift
keyring_dir="$(mktemp -d)"
export XDG_DATA_HOME="${XDG_DATA_HOME:-$keyring_dir/data}"
mkdir -p "$XDG_DATA_HOME"
# An empty password unlocks a new login keyring.
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
status=0
"$@" || status=$?
exit "$status"
