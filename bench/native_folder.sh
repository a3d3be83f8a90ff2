#!/usr/bin/env bash
# The synced folder through its FUSE front against the local Swift, beside
# peers measured in the same run:
#   - `cat` of a 256 MiB online-only file beside `swift download -o /dev/null`
#     of it: MiB/s and the ratio (goal >= 0.7), and the daemon's peak RSS
#     (goal <= 64 MiB);
#   - a second `cat` of the now local file beside `cat` of a plain file
#     (goal >= 0.5);
#   - `find` over 10,000 placeholders beside a plain folder of that shape
#     (goal <= 3).
# Needs the local Swift's environment (scripts/services/swift.sh start FILE,
# then source FILE) and a build in build/.
#   bench/native_folder.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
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
  [ -e "$folder/big.bin" ] && [ "$(find "$folder/tree" -type f 2>/dev/null | wc -l)" -ge 10000 ] && break
  sleep 0.5
done

mib=256
peer=$(seconds sw download "$email" big.bin -o /dev/null)
front=$(seconds cat "$folder/big.bin")
rss=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$daemon/status")
echo "first read:  front $(ratio $mib "$front") MiB/s, swift download $(ratio $mib "$peer") MiB/s, ratio $(ratio "$peer" "$front") (goal >= 0.7)"
echo "daemon peak RSS: $rss MiB (goal <= 64)"

again=$(seconds cat "$folder/big.bin")
plain=$(seconds cat "$work/big.bin")
echo "local read:  front $(ratio $mib "$again") MiB/s, plain $(ratio $mib "$plain") MiB/s, ratio $(ratio "$plain" "$again") (goal >= 0.5)"

findFront=$(seconds find "$folder/tree")
findPlain=$(seconds find "$work/tree")
echo "find over 10,000: front ${findFront}s, plain ${findPlain}s, ratio $(ratio "$findFront" "$findPlain") (goal <= 3)"
