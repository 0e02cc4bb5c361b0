#!/usr/bin/env bash
# Configures a copy of the source tree without the page's npm packages:
# by default configure must stop with a message naming the way out; with
# -DQUILLORY_SHELL=OFF it must succeed without the application; once the
# packages are there, configuring again brings the application back.
# Usage: configure_check.sh SOURCE_DIR
set -euo pipefail
src="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./ui/node_modules \
    --exclude=./tests/browser/node_modules -cf - . | tar -C "$tmp/src" -xf -
fail() { echo "FAIL: $*" >&2; exit 1; }
# Read whole first: grep -q stopping early would fail the pipe under pipefail.
has_target() { grep -q "^$2:" <(ninja -C "$1" -t targets all); }

# 1. The default build without the page's tools: configure fails with the message.
if cmake -S "$tmp/src" -B "$tmp/default" -G Ninja >"$tmp/default.log" 2>&1; then
  cat "$tmp/default.log"; fail "configure succeeded without ui/node_modules"
fi
grep -q "The page's build tools are missing" "$tmp/default.log" || { cat "$tmp/default.log"; fail "no message"; }
grep -q "scripts/install-deps.sh" "$tmp/default.log" || fail "message does not name install-deps"
grep -q "QUILLORY_SHELL=OFF" "$tmp/default.log" || fail "message does not name the option"
[[ ! -f "$tmp/default/build.ninja" ]] || fail "a build file was written"

# 2. Explicitly without the shell: configure succeeds, no application, the back end's tests stay.
cmake -S "$tmp/src" -B "$tmp/noshell" -G Ninja -DQUILLORY_SHELL=OFF >"$tmp/noshell.log" 2>&1 ||
  { cat "$tmp/noshell.log"; fail "configure with QUILLORY_SHELL=OFF failed"; }
for t in quillory quillory-demo quillory_shell test_shell; do
  ! has_target "$tmp/noshell" "$t" || fail "$t is built with QUILLORY_SHELL=OFF"
done
has_target "$tmp/noshell" test_core_store || fail "the back end's tests are missing"

# 3. After npm ci the same default build directory configures with the application.
if [[ ! -f "$src/ui/node_modules/esbuild/package.json" ]]; then
  echo "configure checks passed (the source has no ui/node_modules: step 3 not run)"
  exit 0
fi
ln -s "$src/ui/node_modules" "$tmp/src/ui/node_modules"
cmake -S "$tmp/src" -B "$tmp/default" -G Ninja >"$tmp/again.log" 2>&1 ||
  { cat "$tmp/again.log"; fail "configure failed with ui/node_modules present"; }
for t in quillory quillory-demo test_shell; do
  has_target "$tmp/default" "$t" || fail "$t missing once the page's tools are there"
done
echo "configure checks passed"
