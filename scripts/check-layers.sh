#!/usr/bin/env bash
# Checks that every file under src/ belongs to a layer and prints the include
# graph by folder, which must be the layers' graph (cmake/layers.cmake). What
# each file really includes and calls is proven by the build itself.
# Usage: scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -DSRC="$PWD/src" -P cmake/check_layers.cmake
exec cmake -DSRC="$PWD/src" -P cmake/layer_graph.cmake
