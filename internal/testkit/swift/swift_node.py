#!/usr/bin/python3
"""Helpers of scripts/services/swift.sh for a one-node Swift on loopback.

  swift_node.py ports N
      prints N free TCP ports of 127.0.0.1, one a line
  swift_node.py rings SWIFT_DIR IP ACCOUNT_PORT CONTAINER_PORT OBJECT_PORT DEVICE
      builds the account, container and object rings (one replica, one
      device) with swift-ring-builder's own code, in one process
  swift_node.py serve SWIFT_DIR CONF_FILE SECTION
      runs one Swift server in the foreground with swift.conf read from
      SWIFT_DIR instead of the machine-wide folder, logging to stderr
  swift_node.py wait SECONDS PIDS URL...
      waits until every URL answers HTTP (any status); exits 1 on time-out,
      2 as soon as one of the comma-separated PIDS has exited

Must run under Debian's /usr/bin/python3, the interpreter Swift is installed
for.
"""

import os
import socket
import sys
import time
import urllib.error
import urllib.request


def free_ports(count):
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def build_rings(swift_dir, ip, ports, device):
    from swift.cli import ringbuilder

    def run(*argv):
        try:
            ringbuilder.main(["swift-ring-builder", *argv])
        except SystemExit as e:
            # 0 is success; 1 is "warning" (for example a rebalance that
            # moved every partition, which is what a new ring does).
            if e.code not in (None, 0, 1):
                raise

    for name, port in zip(("account", "container", "object"), ports):
        builder = os.path.join(swift_dir, name + ".builder")
        # part_power 6 keeps the ring files tiny; one replica; no wait
        # between moves of a partition.
        run(builder, "create", "6", "1", "0")
        run(builder, "add", "r1z1-%s:%d/%s" % (ip, port, device), "100")
        run(builder, "rebalance")
        if not os.path.exists(os.path.join(swift_dir, name + ".ring.gz")):
            sys.exit("ring %s was not written" % name)


def serve(swift_dir, conf_file, section):
    # A group of its own: on SIGTERM a Swift server signals its whole
    # process group, which must not reach the shell that started it.
    try:
        os.setsid()
    except OSError:
        pass
    import logging
    from swift.common import utils

    # The servers read swift.conf from a fixed machine-wide path and offer no
    # option for it; point the module at our folder before anything reads
    # constraints or storage policies from it.
    utils.set_swift_dir(swift_dir)
    from swift.common import constraints, storage_policy

    constraints.reload_constraints()
    storage_policy.reload_storage_policies()

    # No syslog here: log lines go to stderr, which the start script sends
    # to the server's log file.
    class StderrHandler(logging.StreamHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(sys.stderr)

    utils.ThreadSafeSysLogHandler = StderrHandler

    from swift.common.wsgi import run_wsgi

    kwargs = {}
    if section == "object-server":
        from swift.obj import server

        kwargs["global_conf_callback"] = server.global_conf_callback
    sys.exit(run_wsgi(conf_file, section, **kwargs))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def wait(seconds, pids, urls):
    deadline = time.monotonic() + seconds
    pending = list(urls)
    # Loopback only: never through a proxy of the environment.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    while pending:
        dead = [str(p) for p in pids if not alive(p)]
        if dead:
            print("exited early: pid " + " ".join(dead), file=sys.stderr)
            sys.exit(2)
        url = pending[0]
        try:
            with opener.open(url, timeout=1) as r:
                r.read()
            pending.pop(0)
            continue
        except urllib.error.HTTPError:
            pending.pop(0)  # it answers, whatever it says
            continue
        except OSError:
            pass
        if time.monotonic() >= deadline:
            print("not answering: " + " ".join(pending), file=sys.stderr)
            sys.exit(1)
        time.sleep(0.05)


def main(argv):
    if len(argv) >= 2 and argv[1] == "ports" and len(argv) == 3:
        print("\n".join(str(p) for p in free_ports(int(argv[2]))))
    elif len(argv) == 8 and argv[1] == "rings":
        build_rings(argv[2], argv[3], [int(p) for p in argv[4:7]], argv[7])
    elif len(argv) == 5 and argv[1] == "serve":
        serve(argv[2], argv[3], argv[4])
    elif len(argv) >= 5 and argv[1] == "wait":
        wait(float(argv[2]), [int(p) for p in argv[3].split(",") if p], argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
