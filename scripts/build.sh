#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|asan] [build-dir] [target…]
# (with targets, only those and what they need; without, everything)
# QUILLORY_SHELL=OFF builds the back end and its tests without the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
case "$mode" in
  release) build_type=RelWithDebInfo; dir="${2:-build}" ;;
  asan)    build_type=Asan;           dir="${2:-build-asan}" ;;
  *) echo "unknown mode: $mode (release|asan)" >&2; exit 2 ;;
esac
# The page's build tools (esbuild, TypeScript, Preact) come from npm; without
# them configure stops, so fetch them first as install-deps does.
# Passed every time, so a build directory once configured without the shell
# gets it back on the next plain run.
shell_opt=(-DQUILLORY_SHELL="${QUILLORY_SHELL:-ON}")
if [[ "${QUILLORY_SHELL:-ON}" != OFF && ! -f ui/node_modules/esbuild/package.json ]]; then
  if command -v npm >/dev/null; then
    echo "build: installing the page's npm packages (ui/package-lock.json)"
    (cd ui && npm ci --no-audit --no-fund)
  else
    echo "build: npm is missing; run scripts/install-deps.sh first" >&2
  fi
fi
werror=OFF
[[ "${CI:-}" == "true" || "${QUILLORY_WERROR:-}" == "1" ]] && werror=ON
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUILLORY_WERROR="$werror" "${shell_opt[@]}" >/dev/null
targets=()
for t in "${@:3}"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
