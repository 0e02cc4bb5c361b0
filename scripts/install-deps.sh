#!/usr/bin/env bash
# Installs every Debian (and npm) package the project needs. Idempotent: when
# everything is present it only checks (one dpkg-query) and returns within a
# fraction of a second.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  libgmime-3.0-dev libgumbo-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libsecret-1-dev libsecret-tools gnome-keyring dbus-daemon libnotify-dev
  libayatana-appindicator3-dev xvfb xauth imagemagick x11-apps attr shared-mime-info
  fonts-ipafont-gothic fonts-noto-color-emoji  # IPAPGothic, the page's Japanese face; Noto Color Emoji, its emoji
  chromium nodejs npm
  clang-19 libclang-rt-19-dev lld  # clang-19: fuzzing and the lock analysis; lld: the linker (cmake picks it when present)
  universal-ctags  # the declarations the test-only check reads (tests/test_only)
)

# One dpkg-query for every package (a name dpkg has never heard of is only
# left out of its answer), read without a further process per package.
declare -A installed=()
while read -r name want ok state; do
  if [[ "$want $ok $state" == "install ok installed" ]]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done

# nodejs/npm may come from outside Debian's packages on developer machines.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser check of rendered message pages (it drives
# Debian's chromium; no browser is downloaded).
root="$(cd "$(dirname "$0")/.." && pwd)"
if command -v npm >/dev/null && [[ ! -d "$root/tests/browser/node_modules/playwright-core" ]]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund)
fi

# The page's build tools (esbuild, TypeScript) and Preact, from ui/package-lock.json.
if command -v npm >/dev/null && [[ ! -f "$root/ui/node_modules/.package-lock.json" || "$root/ui/package-lock.json" -nt "$root/ui/node_modules/.package-lock.json" ]]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund)
fi
