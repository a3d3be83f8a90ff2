#!/usr/bin/env bash
# Builds everything and runs every test, starting the local services the tests
# need and stopping them afterwards.
#   scripts/test.sh [--sanitize] [ctest arguments...]
# DZ_JOBS sets how many compile jobs and tests run at once (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_args=()
if [ "${1:-}" = "--sanitize" ]; then
  build_args+=(--sanitize)
  shift
fi
# The build's own output goes to stderr so that a failed compile shows in the
# run's output; only the build folder's name is read from stdout.
build=$("$root/scripts/build.sh" "${build_args[@]}" --quiet-stdout)

services=()
cleanup() {
  local s
  for s in "${services[@]}"; do "$s" stop || true; done
}
trap cleanup EXIT
# Each service script under scripts/services/ starts one local peer, writes the
# environment the tests read into the file it is given, and stops it on `stop`.
envfile=$(mktemp)
for s in "$root"/scripts/services/*.sh; do
  [ -e "$s" ] || continue
  services+=("$s")
  "$s" start "$envfile"
done
set -a
# shellcheck disable=SC1090
. "$envfile"
set +a
rm -f "$envfile"

# Tests that need a local service fail, rather than skip, when it is missing.
export DZ_REQUIRE_SERVICES=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more before the run counts as failed: a few
# tests drive real peers (Swift, rclone, an X server, Node) whose start can
# miss on a busy machine. Its first failure stays in the output.
ctest --test-dir "$build" --output-on-failure -j "${DZ_JOBS:-$(nproc)}" --repeat until-pass:2 "$@"
