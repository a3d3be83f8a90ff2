#!/usr/bin/env bash
# Builds the program and runs it with the given arguments.
#   scripts/run.sh [davevizida arguments...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
exec "$root/build/cmd/davevizida/davevizida" "$@"
