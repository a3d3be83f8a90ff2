#!/usr/bin/env bash
# The synced folder through its FUSE front against the local Swift, beside
# peers measured in the same run, round after round with the two sides
# taking turns at going first; each figure is the median of the rounds and
# their spread (largest minus smallest, as a share of the median):
#   - `cat` of a 256 MiB online-only file beside `swift download -o /dev/null`
#     of it: MiB/s and the ratio (goal >= 0.7), and the daemon's peak RSS
#     (goal <= 64 MiB);
#   - a second `cat` of the now local file beside `cat` of a plain file
#     (goal >= 0.5);
#   - `find` over 10,000 placeholders beside a plain folder of that shape
#     (goal <= 3).
# Needs the local Swift's environment (scripts/services/swift.sh start FILE,
# then source FILE) and a build in build/.
#   bench/native_folder.sh [BUILD] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
host=$build/internal/cli/cli_mcp_host
: "${DZ_SWIFT_AUTH_URL:?start the local Swift and source its environment}"
: "${DZ_SWIFT_V1_AUTH_URL:?}"

# The last test user, so that a test run beside this one rarely meets it.
read -r -a users <<<"$(echo "$DZ_SWIFT_V1_USERS" | tr -d "'")"
IFS=: read -r account email password <<<"${users[${#users[@]}-1]}"
work=$(mktemp -d)
export NIMBOGO_HOME=$work/home DAVEVIZIDA_PLATFORM_ROOT=$work/platform HOME=$work/user TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR"
folder=$HOME/Nimbo
sw() { swift -q -A "$DZ_SWIFT_V1_AUTH_URL" -U "$account:$email" -K "$password" "$@"; }
daemon=
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  if grep -q " $folder " /proc/self/mountinfo; then fusermount3 -u -z "$folder" || true; fi
  sw delete "$email" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

sw delete "$email" >/dev/null 2>&1 || true
sw post "$email"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
sw upload "$email" "$work/big.bin" --object-name big.bin
# One online-only file per round, copied within the store.
for r in $(seq "$rounds"); do sw copy -d "/$email/big-$r.bin" "$email" big.bin >/dev/null; done
mkdir -p "$work/tree"
for d in $(seq 0 99); do
  mkdir -p "$work/tree/d$d"
  for f in $(seq 0 99); do echo "$d $f" >"$work/tree/d$d/f$f.txt"; done
done
(cd "$work" && sw upload "$email" tree --object-threads 20 >/dev/null)

echo "$password" | "$host" login --email "$email" --password-stdin >/dev/null
python3 - "$NIMBOGO_HOME" <<'PY'
import json, sys, glob
path = glob.glob(sys.argv[1] + "/**/settings.json", recursive=True)[0]
s = json.load(open(path))
s["mode"] = "native"
json.dump(s, open(path, "w"), indent=2)
PY
"$host" daemon >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 600); do
  [ -e "$folder/big-$rounds.bin" ] && [ "$(find "$folder/tree" -type f 2>/dev/null | wc -l)" -ge 10000 ] && break
  sleep 0.5
done

mib=256
# "median spread" of the numbers given.
stats() { python3 -c 'import sys, statistics as s; v = [float(x) for x in sys.argv[1:]]; m = s.median(v); print(f"{m:.4f} {(max(v) - min(v)) / m * 100:.0f}")' "$@"; }
# Times two commands in turn, the first going first in odd rounds; appends
# the seconds to the arrays named A and B.
pair() {
  local -n a=$1 b=$2
  local r=$3
  shift 3
  local one=${1} two=${2}
  if [ $((r % 2)) -eq 1 ]; then
    a+=("$(seconds bash -c "$one")"); b+=("$(seconds bash -c "$two")")
  else
    b+=("$(seconds bash -c "$two")"); a+=("$(seconds bash -c "$one")")
  fi
}
front1=() peer1=() front2=() plain2=() findFront=() findPlain=() ratio1=() ratio2=() ratio3=()
for r in $(seq "$rounds"); do
  pair front1 peer1 "$r" "cat '$folder/big-$r.bin' >/dev/null" \
    "swift -q -A '$DZ_SWIFT_V1_AUTH_URL' -U '$account:$email' -K '$password' download '$email' big-$r.bin -o /dev/null"
  pair front2 plain2 "$r" "cat '$folder/big-$r.bin' >/dev/null" "cat '$work/big.bin' >/dev/null"
  pair findFront findPlain "$r" "find '$folder/tree' >/dev/null" "find '$work/tree' >/dev/null"
  ratio1+=("$(ratio "${peer1[-1]}" "${front1[-1]}")")
  ratio2+=("$(ratio "${plain2[-1]}" "${front2[-1]}")")
  ratio3+=("$(ratio "${findFront[-1]}" "${findPlain[-1]}")")
done
rss=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$daemon/status")
rate() { read -r m sp <<<"$(stats "$@")"; echo "$(ratio $mib "$m") MiB/s (spread $sp%)"; }
med() { read -r m sp <<<"$(stats "$@")"; echo "$m (spread $sp%)"; }
echo "$rounds rounds, medians"
echo "first read:  front $(rate "${front1[@]}"), swift download $(rate "${peer1[@]}"), ratio $(med "${ratio1[@]}") (goal >= 0.7)"
echo "daemon peak RSS: $rss MiB (goal <= 64)"
echo "local read:  front $(rate "${front2[@]}"), plain $(rate "${plain2[@]}"), ratio $(med "${ratio2[@]}") (goal >= 0.5)"
echo "find over 10,000: front $(med "${findFront[@]}")s, plain $(med "${findPlain[@]}")s, ratio $(med "${ratio3[@]}") (goal <= 3)"
