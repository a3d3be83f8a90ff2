#!/usr/bin/env bash
# Checks the lock annotations (internal/base/mutex.h) of every product source
# with clang's thread-safety analysis: a field used without its GUARDED_BY
# lock held, a REQUIRES not met or a lock left held fails.
#   scripts/check_thread_safety.sh [BUILD_DIR]
# Include paths and definitions come from BUILD_DIR/compile_commands.json
# (default build/; configured here when missing).
# Tests, the test kit and testing/ folders are not product code and may use
# plain std::mutex.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build"}
clang=${CLANGXX:-clang++-16}
command -v "$clang" >/dev/null || {
  echo "check_thread_safety: $clang not found (scripts/deps.sh installs it)" >&2
  exit 2
}

cd "$root"
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
mapfile -t sources < <(find cmd pkg internal -name '*.cpp' ! -name '*_test.cpp' \
  ! -path 'internal/testkit/*' ! -path '*/testing/*' | sort)

# One line per source: the file and its -I/-D/-std flags, shell-quoted.
flags_of() {
  python3 - "$build/compile_commands.json" "$root" "$@" <<'EOF'
import json, os, shlex, sys
db_path, root, files = sys.argv[1], sys.argv[2], sys.argv[3:]
commands = {}
if os.path.exists(db_path):
    for entry in json.load(open(db_path)):
        args = entry.get("arguments") or shlex.split(entry["command"])
        commands[os.path.realpath(os.path.join(entry["directory"], entry["file"]))] = args
for f in files:
    args = commands.get(os.path.realpath(os.path.join(root, f)))
    keep = []
    if args:
        i = 0
        while i < len(args):
            a = args[i]
            if a in ("-I", "-D", "-isystem") and i + 1 < len(args):
                keep += [a, args[i + 1]]
                i += 2
                continue
            if a.startswith(("-I", "-D", "-isystem", "-std=")):
                keep.append(a)
            i += 1
    else:  # a file the build has not seen yet
        keep = ["-I" + root]
    if not any(k.startswith("-std=") for k in keep):
        keep.append("-std=c++23")
    # clang 16 knows C++23 by its draft name.
    keep = [k.replace("++23", "++2b") if k.startswith("-std=") else k for k in keep]
    print(shlex.join([f] + keep))
EOF
}

check_one() {
  eval "set -- $1"
  local file=$1
  shift
  # libstdc++ 12 shows std::expected only to compilers that announce C++20
  # concepts in full, which clang 16 implements but does not announce.
  "$clang" -fsyntax-only -Wthread-safety -Werror \
    -U__cpp_concepts -D__cpp_concepts=202002L "$@" "$file"
}
export -f check_one
export clang

flags_of "${sources[@]}" | xargs -d '\n' -P "${JOBS:-$(nproc)}" -I{} bash -c 'check_one "$1"' _ {} || {
  echo "check_thread_safety: lock annotations do not hold (see above)" >&2
  exit 1
}
echo "check_thread_safety: ${#sources[@]} product sources hold their lock annotations"
