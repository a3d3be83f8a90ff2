#!/usr/bin/env bash
# A one-node OpenStack Swift on 127.0.0.1 for the tests of the object-store
# client: proxy (tempauth, dlo, copy, container quotas, bulk), account,
# container and object servers, memcached, and an Identity v2 sign-in service
# in front of tempauth. Everything lives in one data folder of its own
# (${DZ_SERVICE_DIR:-<repo>/build/services}/swift); nothing machine-wide is
# read or written except the loop mount of the object device.
#
#   scripts/services/swift.sh start ENVFILE   appends the DZ_SWIFT_* lines
#   scripts/services/swift.sh stop
#
# The environment written:
#   DZ_SWIFT_AUTH_URL      Identity v2.0 base URL (a client posts to it + "/tokens")
#   DZ_SWIFT_V1_AUTH_URL   tempauth's v1.0 URL (for swiftclient and curl)
#   DZ_SWIFT_PROXY_URL     the proxy's base URL
#   DZ_SWIFT_MEMCACHED     host:port of the memcached holding tempauth's tokens
#   DZ_SWIFT_USERS         "email:password ..." of the test users
#   DZ_SWIFT_V1_USERS      "account:email:password ..." (the same users, with
#                          their tempauth account, for v1 sign-ins)
#   DZ_SWIFT_LOCK_DIR      folder of the lock files that hand users out
#   DZ_SWIFT_LOG_DIR       the servers' logs
# Knobs: DZ_SWIFT_USER_COUNT (8), DZ_SWIFT_DISK_SIZE (sparse xfs image, 32G),
# DZ_SWIFT_START_TIMEOUT (seconds, 30), DZ_SWIFT_DEVICE=folder (no loop mount).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
kit="$root/internal/testkit/swift"
dir=$(realpath -m "${DZ_SERVICE_DIR:-$root/build/services}/swift")
py=/usr/bin/python3
users=${DZ_SWIFT_USER_COUNT:-8}
disk_size=${DZ_SWIFT_DISK_SIZE:-32G}
wait_seconds=${DZ_SWIFT_START_TIMEOUT:-30}
# "folder" keeps objects in a plain folder even where a loop mount works.
device_kind=${DZ_SWIFT_DEVICE:-auto}

log() { echo "swift: $*" >&2; }

# The start time of a live process (field 22 of /proc/PID/stat), so that a
# pid file of an earlier run never makes us signal an unrelated process that
# got the same pid. Empty for a process that has exited, zombies included
# (they can linger until whoever adopted them reaps them).
proc_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  local fields
  read -r -a fields <<<"$stat"
  case "${fields[0]}" in Z | X) return 0 ;; esac
  echo "${fields[19]}"
}

# Runs a command in a session of its own, in the background, and records its
# pid (with its start time) in run/NAME.pid.
spawn() {
  local name=$1
  shift
  setsid "$@" >"$dir/log/$name.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid $(proc_start "$pid")" >"$dir/run/$name.pid"
}

stop_all() {
  local f pid start live=()
  for f in "$dir"/run/*.pid; do
    [ -e "$f" ] || continue
    pid='' start=''
    read -r pid start <"$f" || true
    if [ -n "$pid" ] && [ -n "$start" ] && [ "$(proc_start "$pid")" = "$start" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      live+=("$pid:$start")
    fi
  done
  local i entry still
  for ((i = 0; i < 50 && ${#live[@]}; i++)); do
    still=()
    for entry in "${live[@]}"; do
      [ "$(proc_start "${entry%%:*}")" = "${entry#*:}" ] && still+=("$entry")
    done
    live=("${still[@]+"${still[@]}"}")
    ((${#live[@]})) && sleep 0.1
  done
  for entry in "${live[@]+"${live[@]}"}"; do
    log "pid ${entry%%:*} did not stop; killing it"
    kill -KILL "${entry%%:*}" 2>/dev/null || true
  done
  rm -f "$dir"/run/*.pid
  if mountpoint -q "$dir/node/d1" 2>/dev/null; then
    umount "$dir/node/d1" 2>/dev/null || umount -l "$dir/node/d1"
  fi
  rm -f "$dir/disk.img"
}

have_packages() {
  [ -x /usr/bin/swift-proxy-server ] && [ -x /usr/bin/swift-object-server ] &&
    [ -x /usr/bin/swift-account-server ] && [ -x /usr/bin/swift-container-server ] &&
    [ -x /usr/bin/swift-ring-builder ] && command -v memcached >/dev/null &&
    "$py" -c 'import swift.common.middleware.tempauth' 2>/dev/null
}

# The object device: a sparse xfs image on a loop device when we can mount
# one (Swift keeps object metadata in extended attributes, and ext4 or
# overlay allow only about 4 KB of them per file), else a plain folder.
make_device() {
  mkdir -p "$dir/node/d1"
  if [ "$device_kind" != folder ] && [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs >/dev/null && [ -e /dev/loop-control ]; then
    if truncate -s "$disk_size" "$dir/disk.img" &&
      mkfs.xfs -q -f "$dir/disk.img" >"$dir/log/mkfs.log" 2>&1 &&
      mount -o loop,discard,noatime "$dir/disk.img" "$dir/node/d1" 2>>"$dir/log/mkfs.log"; then
      echo xfs
      return
    fi
    log "no xfs loop mount ($(tail -n 1 "$dir/log/mkfs.log")); objects go to a plain folder"
    rm -f "$dir/disk.img"
  fi
  echo folder
}

b64() { printf '%s' "$1" | base64 -w0 | tr -d '='; }

write_configs() {
  local etc=$dir/etc
  local common="bind_ip = 127.0.0.1
workers = 0
swift_dir = $etc
devices = $dir/node
mount_check = false
recon_cache_path = $dir/cache
log_level = INFO"
  cat >"$etc/swift.conf" <<EOF
[swift-hash]
swift_hash_path_suffix = $(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
swift_hash_path_prefix = $(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')

[storage-policy:0]
name = Policy-0
default = yes
EOF
  local kind
  for kind in account container; do
    cat >"$etc/$kind-server.conf" <<EOF
[DEFAULT]
$common
bind_port = ${port[$kind]}
log_name = $kind-server

[pipeline:main]
pipeline = healthcheck $kind-server

[app:$kind-server]
use = egg:swift#$kind

[filter:healthcheck]
use = egg:swift#healthcheck
EOF
  done
  cat >"$etc/object-server.conf" <<EOF
[DEFAULT]
$common
bind_port = ${port[object]}
log_name = object-server

[pipeline:main]
pipeline = healthcheck object-server

[app:object-server]
use = egg:swift#object
disk_chunk_size = 1048576
network_chunk_size = 1048576
# No object-updater runs here: a container update that times out would leave
# the listing stale for good, so give it time under a parallel test load.
container_update_timeout = 10

[filter:healthcheck]
use = egg:swift#healthcheck
EOF
  cat >"$etc/proxy-server.conf" <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = ${port[proxy]}
workers = 0
swift_dir = $etc
log_level = INFO
log_name = proxy-server

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk tempauth copy container-quotas slo dlo symlink proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
object_chunk_size = 1048576
client_chunk_size = 1048576

[filter:tempauth]
use = egg:swift#tempauth
reseller_prefix = AUTH
token_life = 86400
$tempauth_users

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:${port[memcached]}

[filter:dlo]
use = egg:swift#dlo
# Without these, reads of a large object slow down to one segment a second
# after the tenth.
rate_limit_after_segment = 1000000
rate_limit_segments_per_sec = 0

# Other clients write symlinks and static large objects (what S3 multipart
# uploads become) into the same containers.
[filter:slo]
use = egg:swift#slo

[filter:symlink]
use = egg:swift#symlink

[filter:copy]
use = egg:swift#copy

[filter:container-quotas]
use = egg:swift#container_quotas

[filter:bulk]
use = egg:swift#bulk

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging
EOF
}

show_logs() {
  local f
  for f in "$dir"/log/*.log; do
    [ -s "$f" ] || continue
    echo "---- ${f##*/} (last lines)" >&2
    tail -n 15 "$f" >&2
  done
}

start() {
  local envfile=$1
  [ -n "$envfile" ] || { echo "usage: $0 start ENVFILE" >&2; exit 2; }
  if ! have_packages; then
    log "installing the missing packages"
    "$root/scripts/deps.sh"
  fi
  stop_all
  if mountpoint -q "$dir/node/d1" 2>/dev/null; then
    log "$dir/node/d1 is still mounted; not removing the old data folder"
    exit 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"/{etc,run,log,cache,locks,node}
  chmod 0700 "$dir"

  local -A port
  local names=(memcached proxy account container object identity) p i=0
  for p in $("$py" "$kit/swift_node.py" ports ${#names[@]}); do
    port[${names[i]}]=$p
    i=$((i + 1))
  done

  local tempauth_users='' users_env='' v1_env='' account email pw
  : >"$dir/etc/accounts"
  for ((i = 1; i <= users; i++)); do
    account="test$i"
    email="test$i@nimbo.test"
    pw=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    # user64_ form: plain user_ keys cannot carry "@" and "." safely and are
    # lower-cased.
    tempauth_users+="user64_$(b64 "$account")_$(b64 "$email") = $pw .admin"$'\n'
    users_env+="${users_env:+ }$email:$pw"
    v1_env+="${v1_env:+ }$account:$email:$pw"
    echo "$email $account" >>"$dir/etc/accounts"
  done
  write_configs

  local device
  device=$(make_device)
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(-u root)
  spawn memcached memcached "${user_opt[@]}" -l 127.0.0.1 -p "${port[memcached]}" -U 0 -m 64 -c 4096 -t 4
  local kind
  for kind in account container object; do
    spawn "$kind" "$py" "$kit/swift_node.py" serve "$dir/etc" "$dir/etc/$kind-server.conf" "$kind-server"
  done
  if ! "$py" "$kit/swift_node.py" rings "$dir/etc" 127.0.0.1 "${port[account]}" "${port[container]}" \
    "${port[object]}" d1 >"$dir/log/rings.log" 2>&1; then
    log "building the rings failed"
    show_logs
    stop_all
    exit 1
  fi
  spawn proxy "$py" "$kit/swift_node.py" serve "$dir/etc" "$dir/etc/proxy-server.conf" proxy-server
  local v1="http://127.0.0.1:${port[proxy]}/auth/v1.0"
  spawn identity "$py" "$kit/identity_shim.py" "${port[identity]}" "$v1" "$dir/etc/accounts"

  local pids='' f
  for f in "$dir"/run/*.pid; do pids+="$(cut -d' ' -f1 "$f"),"; done
  if ! "$py" "$kit/swift_node.py" wait "$wait_seconds" "$pids" \
    "http://127.0.0.1:${port[account]}/healthcheck" \
    "http://127.0.0.1:${port[container]}/healthcheck" \
    "http://127.0.0.1:${port[object]}/healthcheck" \
    "http://127.0.0.1:${port[proxy]}/healthcheck" \
    "http://127.0.0.1:${port[identity]}/v2.0"; then
    log "the servers did not come up (waited at most ${wait_seconds}s)"
    show_logs
    stop_all
    exit 1
  fi

  cat >>"$envfile" <<EOF
DZ_SWIFT_AUTH_URL=http://127.0.0.1:${port[identity]}/v2.0
DZ_SWIFT_V1_AUTH_URL=$v1
DZ_SWIFT_PROXY_URL=http://127.0.0.1:${port[proxy]}
DZ_SWIFT_MEMCACHED=127.0.0.1:${port[memcached]}
DZ_SWIFT_USERS='$users_env'
DZ_SWIFT_V1_USERS='$v1_env'
DZ_SWIFT_LOCK_DIR=$dir/locks
DZ_SWIFT_LOG_DIR=$dir/log
EOF
  log "up on 127.0.0.1:${port[proxy]} (objects on $device), sign-in http://127.0.0.1:${port[identity]}/v2.0"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop_all ;;
  *) echo "usage: $0 start ENVFILE | stop" >&2; exit 2 ;;
esac
