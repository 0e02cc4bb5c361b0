#!/usr/bin/env bash
# Checks that every file under src/ includes only headers of its own layer or
# of the layers it may use (cmake/layers.cmake). Usage: scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
exec cmake -DSRC="$PWD/src" -P cmake/check_layers.cmake
