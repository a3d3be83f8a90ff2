#!/usr/bin/env bash
# Configures and builds into a build folder.
#   scripts/build.sh [--sanitize] [--build-dir DIR] [--quiet-stdout]
# --quiet-stdout: the build's output goes to stderr, stdout has only the folder.
# DZ_JOBS sets how many compile jobs run at once (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
extra=()
quiet=0
while (($#)); do
  case "$1" in
    --sanitize) build="$root/build-asan"; extra+=(-DDAVEVIZIDA_SANITIZE=ON -DDAVEVIZIDA_BENCH=OFF) ;;
    --build-dir) build="$2"; shift ;;
    --quiet-stdout) quiet=1 ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if ((quiet)); then exec 3>&1 1>&2; else exec 3>&1; fi
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DDAVEVIZIDA_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build" -j "${DZ_JOBS:-$(nproc)}"
echo "$build" >&3
