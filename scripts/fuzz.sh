#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (every library with the
# fuzzer's coverage, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each one briefly on its seeds; a failing input is kept in the build folder.
#   scripts/fuzz.sh [SECONDS]      seconds per target (default 5)
#   scripts/fuzz.sh --build-only
# A longer run of one target by hand, its finds kept in a corpus folder:
#   build-fuzz/fuzz/json_fuzz -max_total_time=300 CORPUS fuzz/seeds/json
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-fuzz"
seconds=5
build_only=0
case "${1:-}" in
  --build-only) build_only=1 ;;
  "") ;;
  *) seconds=$1 ;;
esac
targets=(json time text records badges pictures swift state cli rclone_log gl_probe callbacks sync_state shell mcp machine ipc_answer)

"$root/scripts/deps.sh"
# libstdc++ 12 offers std::expected only to compilers that announce C++20
# concepts at the level g++ does.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags+=" -fno-omit-frame-pointer -D__cpp_concepts=202002L -Wno-macro-redefined"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVEVIZIDA_FUZZ=ON -DDAVEVIZIDA_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "${DZ_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"
((build_only)) && exit 0

mkdir -p "$build/fuzz-artifacts"
for t in "${targets[@]}"; do
  # New finds go to a scratch corpus; the checked-in seeds stay as they are.
  corpus=$(mktemp -d)
  echo "fuzz: $t for ${seconds}s"
  status=0
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
    "$corpus" "$root/fuzz/seeds/$t" >"$build/fuzz-artifacts/$t.log" 2>&1 || status=$?
  rm -rf "$corpus"
  if ((status != 0)); then
    tail -40 "$build/fuzz-artifacts/$t.log" >&2
    echo "fuzz: $t failed; the input is in $build/fuzz-artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$build/fuzz-artifacts/$t.log" || true
done
echo "fuzz: all targets ran clean"
