#!/usr/bin/env bash
# Sets up the machine, builds, and starts the application.
# Usage: scripts/run.sh          the application (Gmail needs your own OAuth client: README)
#        scripts/run.sh --demo   the demo build against the fake Google service
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
case "${1:-}" in
  "") ;;
  --demo) demo=1 ;;
  *) echo "usage: scripts/run.sh [--demo]" >&2; exit 2 ;;
esac
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (DISPLAY or WAYLAND_DISPLAY); start it from a desktop session" >&2
  exit 1
fi
bash scripts/install-deps.sh
# Only what runs here: the application, the demo and the fake service (the
# test programs are built by scripts/test.sh).
bash scripts/build.sh release build quillory quillory-demo fake_google

if [[ $demo == 0 ]]; then
  # The desktop entry and icon: docks match the window and its unread badge
  # to the application through them.
  share="${XDG_DATA_HOME:-$HOME/.local/share}"
  mkdir -p "$share/applications" "$share/icons/hicolor/scalable/apps"
  sed "s|^Exec=.*|Exec=$PWD/build/quillory|" data/app.quillory.Quillory.desktop \
    >"$share/applications/app.quillory.Quillory.desktop"
  cp data/icons/app.quillory.Quillory.svg "$share/icons/hicolor/scalable/apps/"
  exec build/quillory
fi

# The fake service prints its address, then serves until stopped. Its
# mailbox and the tokens it issued are kept in the demo's own directory when
# it stops, so the next run continues signed in against the same mail.
state_dir="${XDG_DATA_HOME:-$HOME/.local/share}/quillory-demo"
mkdir -p -m 0700 "$state_dir"
coproc FAKE { exec build/tests/fake_google --generate 200 --state "$state_dir/fake-google-state.json"; }
fake_pid=$FAKE_PID
trap 'kill "$fake_pid" 2>/dev/null || true' EXIT
read -r base <&"${FAKE[0]}"
echo "run.sh: fake Google service at $base (sign in as user@example.com)"
build/quillory-demo --google-base "$base"
