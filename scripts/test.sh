#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite.
# Usage: scripts/test.sh [release|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
bash scripts/install-deps.sh
dir=build
[[ "$mode" == asan ]] && dir=build-asan
# The benchmarks are compiled too (no test runs them), so a change that
# breaks one is seen here rather than at its next measurement.
bash scripts/build.sh "$mode" "$dir" all benches

# The gtest reports of this run only (scripts/gtest-count.sh checks them).
rm -rf "$dir/test-results/gtest"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" XDG_CONFIG_HOME="$tmp/config"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME"
# Every fake Gmail of the run adds a line here for each request it refused
# for Google's per-user limits that its test did not ask for.
export QUILLORY_FAKE_TALLY="$tmp/fake-gmail-refusals"
: >"$QUILLORY_FAKE_TALLY"
# The tests wait on the fake service, browsers and clocks more than they
# compute: on a small machine a few more run at once than there are cores.
jobs=$(nproc)
((jobs < 4)) && jobs=4
# The display outermost so the session bus and the keyring inherit it.
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh -c "
  echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  ctest --test-dir '$dir' --output-on-failure -j $jobs" </dev/null
refused=$(wc -l <"$QUILLORY_FAKE_TALLY")
echo "Requests the fake Gmail refused for Google's per-user limits: $refused"
if ((refused > 0)); then
  sort "$QUILLORY_FAKE_TALLY" | uniq -c
  exit 1
fi
bash scripts/gtest-count.sh "$dir"
