#!/usr/bin/env bash
# Checks that no file under src/ includes a header of a higher layer
# (the order is in cmake/layers.cmake). Usage: scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
exec cmake -DSRC="$PWD/src" -P cmake/check_layers.cmake
