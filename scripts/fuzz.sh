#!/usr/bin/env bash
# The libFuzzer targets (tests/fuzz), built with clang++-19 in a build of
# their own.
#   scripts/fuzz.sh TARGET SECONDS   fuzz one target (parse_fuzz, css_fuzz,
#                                    render_fuzz) for SECONDS, coverage-guided
#   scripts/fuzz.sh --smoke [DIR]    build all three and run each once over its
#                                    seeds and crash fixtures (CI does this)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_BUILD_JOBS (default 2).
# A long run keeps its growing corpus in $FUZZ_BUILD_DIR/corpus/TARGET and the
# inputs that crashed, leaked, hung or ran out of memory in
# $FUZZ_BUILD_DIR/artifacts/TARGET; minimise one with
#   $FUZZ_BUILD_DIR/TARGET -minimize_crash=1 -runs=100000 FILE
# and add it to tests/fuzz/crashes/TARGET.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=(parse_fuzz css_fuzz render_fuzz)

seed_dirs() {
  local t="$1"
  echo "$root/tests/fuzz/seeds/$t"
  case "$t" in
    parse_fuzz) echo "$root/tests/data/mime" ;;
    render_fuzz) echo "$root/tests/data/hostile" ;;
  esac
  [[ -d "$root/tests/fuzz/crashes/$t" ]] && echo "$root/tests/fuzz/crashes/$t"
  return 0
}

build() {
  local dir="$1"
  command -v clang++-19 >/dev/null || { echo "fuzz: clang++-19 missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  cmake -S "$root/tests/fuzz" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 >/dev/null
  cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-2}" >/dev/null
}

# Stack overflows in the parsers show up as crashes, not as a silent exit.
# llvm-symbolizer names the frames of a report.
command -v llvm-symbolizer >/dev/null && export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [[ "${1:-}" == "--smoke" ]]; then
  dir="${2:-${FUZZ_BUILD_DIR:-$root/build-fuzz}}"
  build "$dir"
  for t in "${targets[@]}"; do
    files=()
    while read -r d; do
      [[ -d "$d" ]] || continue
      while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$d" -type f -print0 | sort -z)
    done < <(seed_dirs "$t")
    ((${#files[@]})) || { echo "fuzz: no seeds for $t" >&2; exit 1; }
    # Given files, libFuzzer runs each once and mutates nothing. The time-out
    # per input is a safety net for a loaded machine, not a hang detector.
    "$dir/$t" -timeout=600 -rss_limit_mb=4096 "${files[@]}" 2>"$dir/$t.smoke.log" ||
      { tail -n 60 "$dir/$t.smoke.log" >&2; echo "fuzz: $t failed on its seeds" >&2; exit 1; }
    echo "fuzz: $t ran ${#files[@]} seeds"
  done
  exit 0
fi

if [[ $# -ne 2 ]]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
target="$1" seconds="$2"
[[ " ${targets[*]} " == *" $target "* ]] || { echo "fuzz: unknown target $target" >&2; exit 2; }
dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
build "$dir"
corpus="$dir/corpus/$target" artifacts="$dir/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
mapfile -t seeds < <(seed_dirs "$target")
# Big inputs are for the smoke; mutating them is slow, so the CSS filter (the
# slowest per byte) is fuzzed on shorter ones.
max_len=262144
[[ "$target" == css_fuzz ]] && max_len=16384
dict=()
[[ -f "$root/tests/fuzz/$target.dict" ]] && dict=(-dict="$root/tests/fuzz/$target.dict")
# One worker in fork mode: a crash is saved and the run goes on.
exec "$dir/$target" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "${dict[@]}" "$corpus" "${seeds[@]}"
