#!/usr/bin/env bash
# An artificial load for running the suite on a busy machine (by hand, never
# by CI): a busy loop on every core until stopped.
# Usage: scripts/load.sh start [workers]   (default: one per core)
#        scripts/load.sh stop
#        scripts/load.sh status
# The workers run at the normal priority, so they compete with the tests as
# other work on the machine would. The pid file is in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
pidfile="${QUILLORY_LOAD_PIDFILE:-build/load.pid}"
case "${1:-}" in
  start)
    if [[ -f "$pidfile" ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      echo "load.sh: already running (pid $(cat "$pidfile"))" >&2; exit 1
    fi
    command -v stress-ng >/dev/null || { echo "load.sh: stress-ng missing (apt-get install stress-ng)" >&2; exit 1; }
    workers="${2:-$(nproc)}"
    mkdir -p "$(dirname "$pidfile")"
    # Bounded all the same: a forgotten load ends by itself after four hours.
    setsid stress-ng --cpu "$workers" --cpu-method loop --timeout 4h --quiet </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    echo "load.sh: $workers busy workers (pid $!); scripts/load.sh stop ends them"
    ;;
  stop)
    [[ -f "$pidfile" ]] || { echo "load.sh: not running" >&2; exit 1; }
    pid="$(cat "$pidfile")"
    # stress-ng's parent ends its workers when it gets SIGTERM.
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$pidfile"
    echo "load.sh: stopped"
    ;;
  status)
    if [[ -f "$pidfile" ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      echo "running (pid $(cat "$pidfile"))"
    else
      echo "not running"
    fi
    ;;
  *) echo "usage: scripts/load.sh start [workers] | stop | status" >&2; exit 2 ;;
esac
