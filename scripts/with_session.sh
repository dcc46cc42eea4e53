#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# (GNOME Keyring), as a desktop session would give the application.
#
# The keyring is a throw-away one: the bus, the keyring daemon and anything the bus starts
# on demand get their home, data, config, cache and runtime folders in a temporary folder,
# so nothing is left in the user's own home, and two runs at once do not meet. The command
# itself keeps the caller's environment, apart from the session bus address and
# QUORVELIN_PRIVATE_KEYRING=1 (tests that change the application's own entries run only
# when it is set); when the caller has no XDG_DATA_HOME, the command gets one in the
# temporary folder too, so the application's data folder is a throw-away one as well.
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  if [[ $# -eq 0 ]]; then
    echo "usage: $0 command [args...]" >&2
    exit 2
  fi
  session_root="$(mktemp -d "${TMPDIR:-/tmp}/quorvelin-session.XXXXXX")"
  trap 'rm -rf "$session_root"' EXIT
  mkdir -m 700 "$session_root/home" "$session_root/data" "$session_root/config" \
    "$session_root/cache" "$session_root/runtime" "$session_root/app-data"
  # The caller's own values, handed to the command inside.
  export QUORVELIN_OUTER_HOME="${HOME:-}"
  export QUORVELIN_OUTER_XDG_DATA_HOME="${XDG_DATA_HOME:-}"
  export QUORVELIN_OUTER_XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-}"
  export QUORVELIN_OUTER_XDG_CACHE_HOME="${XDG_CACHE_HOME:-}"
  export QUORVELIN_OUTER_XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-}"
  export QUORVELIN_SESSION_ROOT="$session_root"
  # The bus daemon and every service it starts see only the temporary folders.
  status=0
  HOME="$session_root/home" \
    XDG_DATA_HOME="$session_root/data" \
    XDG_CONFIG_HOME="$session_root/config" \
    XDG_CACHE_HOME="$session_root/cache" \
    XDG_RUNTIME_DIR="$session_root/runtime" \
    dbus-run-session -- bash "$0" --inside "$@" || status=$?
  exit "$status"
fi
shift

root="$QUORVELIN_SESSION_ROOT"

# The keyring daemon, in the foreground of a background job so that we hold its process id.
# --unlock reads the password of a new login keyring from its input; any non-empty one
# creates the keyring and makes it the default collection.
printf 'quorvelin-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$root/keyring.log" 2>&1 &
keyring_pid=$!
stop_keyring() {
  kill "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
}
trap stop_keyring EXIT

# Wait until the daemon holds the Secret Service's name and shows its login collection.
# The name is asked for first without a call to it, which would start a second daemon on
# demand.
has_secret_service() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' &&
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Service string:Collections \
      2>/dev/null | grep -q '/org/freedesktop/secrets/collection/login'
}
ready=0
for _ in $(seq 1 100); do
  if has_secret_service; then
    ready=1
    break
  fi
  if ! kill -0 "$keyring_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ "$ready" != 1 ]]; then
  echo "with_session.sh: the Secret Service (gnome-keyring-daemon) did not start:" >&2
  cat "$root/keyring.log" >&2 || true
  exit 1
fi

# The command runs with the caller's folders again.
restore() {
  local name="$1" value="$2"
  if [[ -n "$value" ]]; then export "$name=$value"; else unset "$name"; fi
}
restore HOME "$QUORVELIN_OUTER_HOME"
restore XDG_CONFIG_HOME "$QUORVELIN_OUTER_XDG_CONFIG_HOME"
restore XDG_CACHE_HOME "$QUORVELIN_OUTER_XDG_CACHE_HOME"
restore XDG_RUNTIME_DIR "$QUORVELIN_OUTER_XDG_RUNTIME_DIR"
if [[ -n "$QUORVELIN_OUTER_XDG_DATA_HOME" ]]; then
  export XDG_DATA_HOME="$QUORVELIN_OUTER_XDG_DATA_HOME"
else
  export XDG_DATA_HOME="$root/app-data"
fi
unset QUORVELIN_OUTER_HOME QUORVELIN_OUTER_XDG_DATA_HOME QUORVELIN_OUTER_XDG_CONFIG_HOME \
  QUORVELIN_OUTER_XDG_CACHE_HOME QUORVELIN_OUTER_XDG_RUNTIME_DIR QUORVELIN_SESSION_ROOT
export QUORVELIN_PRIVATE_KEYRING=1

status=0
"$@" || status=$?
exit "$status"
