# Functions shared by scripts/setup.sh and scripts/setup_tests.sh (sourced, not run).
# Each installs only what is missing, so that a machine that has everything is left alone
# and needs no network.

# Installs the Debian packages among "$@" that are not installed yet (apt-get, as root or
# through sudo). nodejs and npm are skipped when node and npm are on the PATH already: a
# developer machine may have them from elsewhere.
install_debian_packages() {
  local missing=() p installed
  # One query for all of them (a package dpkg does not know is simply not listed).
  installed=" $(dpkg-query -W -f '${Package} ${Status}\n' "$@" 2>/dev/null |
    awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }' || true)"
  for p in "$@"; do
    if [[ "$p" == nodejs || "$p" == npm ]] && command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
      continue
    fi
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing ${missing[*]}" >&2
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  # apt's report goes to the standard error with the rest of the set-up.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# The stamp inside node_modules: the SHA-256 of the package-lock.json it was installed from.
readonly npm_stamp_name=".quorvelin-lock.sha256"

# Installs the npm packages of the folder $1 from its package-lock.json (npm ci), unless its
# node_modules was installed from exactly this lock file. The packages are installed into a
# folder beside it first and swapped in only when that succeeded, so a failed install (no
# network) leaves node_modules as it was. When a node_modules is there already (say from a
# hand-run `npm install`), npm gets one quick try, and a failure keeps that folder and is not
# fatal: the build then tells whether it serves.
install_npm_packages() {
  local dir="$1"
  [[ -f "$dir/package-lock.json" ]] || return 0
  local want have=""
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  [[ -f "$dir/node_modules/$npm_stamp_name" ]] && have="$(<"$dir/node_modules/$npm_stamp_name")"
  [[ "$have" != "$want" ]] || return 0

  local have_modules=0 quick=()
  if [[ -d "$dir/node_modules" ]]; then
    have_modules=1
    # npm's defaults wait over a minute for a registry that refuses (two retries 10 s and
    # 60 s apart) and five minutes for one that does not answer.
    quick=(--fetch-retries=1 --fetch-retry-mintimeout=1000 --fetch-retry-maxtimeout=2000 --fetch-timeout=30000)
  fi
  echo "setup: installing the npm packages of $dir (npm ci)" >&2
  local staging
  staging="$(mktemp -d "$dir/.npm-install.XXXXXX")"
  cp "$dir/package.json" "$dir/package-lock.json" "$staging/"
  # npm's own report goes to the standard error with the rest of the set-up.
  if ! (cd "$staging" && npm ci --no-audit --no-fund --loglevel=error "${quick[@]}" >&2); then
    rm -rf "$staging"
    if ((have_modules)); then
      echo "setup: npm ci failed for $dir (is the npm registry reachable?); going on with the node_modules that is there" >&2
      return 0
    fi
    echo "setup: npm ci failed for $dir; it has no node_modules yet" >&2
    return 1
  fi
  printf '%s\n' "$want" >"$staging/node_modules/$npm_stamp_name"
  rm -rf "$dir/node_modules.old"
  if [[ -e "$dir/node_modules" ]]; then mv "$dir/node_modules" "$dir/node_modules.old"; fi
  mv "$staging/node_modules" "$dir/node_modules"
  rm -rf "$dir/node_modules.old" "$staging"
}
