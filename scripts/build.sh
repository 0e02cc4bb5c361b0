#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|asan] [build-dir] [target…]
# (with targets, only those and what they need; without, everything)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
case "$mode" in
  release) build_type=RelWithDebInfo; dir="${2:-build}" ;;
  asan)    build_type=Asan;           dir="${2:-build-asan}" ;;
  *) echo "unknown mode: $mode (release|asan)" >&2; exit 2 ;;
esac
werror=OFF
[[ "${CI:-}" == "true" || "${QUILLORY_WERROR:-}" == "1" ]] && werror=ON
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUILLORY_WERROR="$werror" >/dev/null
targets=()
for t in "${@:3}"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
