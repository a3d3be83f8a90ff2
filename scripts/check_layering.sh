#!/usr/bin/env bash
# Holds every include of a project header to the dependencies its package
# declares:
#   - a package's files include their own headers, base's, and those of the
#     packages in their dz_package DEPS; its *_test.cpp files and its
#     testing/ folder may also use TEST_DEPS;
#   - cmd/ and bench/ include the packages their binaries link;
#   - product code (no test, no testing/ folder, no test peer) includes
#     neither internal/testkit/ nor any testing/ header.
# Prints each violation and fails when there is one.
#   scripts/check_layering.sh [ROOT]
set -euo pipefail
root=$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)
exec python3 - "$root" <<'PY'
import os
import re
import sys

root = sys.argv[1]
os.chdir(root)

def words(text):
    return re.sub(r"#[^\n]*", "", text).split()

def args(text, keys):
    """The arguments of a CMake call split by its keywords."""
    out = {k: [] for k in keys}
    current = None
    for w in words(text):
        if w in keys:
            current = w
        elif current:
            out[current].append(w)
    return out

# Package folder -> (name, DEPS, TEST_DEPS), from each dz_package call.
packages = {}
for top in ("internal", "pkg"):
    for dirpath, _, files in os.walk(top):
        if "CMakeLists.txt" not in files:
            continue
        text = open(os.path.join(dirpath, "CMakeLists.txt")).read()
        m = re.search(r"dz_package\(\s*(\w+)([^)]*)\)", text)
        if not m:
            continue
        a = args(m.group(2), ("DEPS", "TEST_DEPS", "TEST_LABELS"))
        packages[dirpath] = (m.group(1), set(a["DEPS"]), set(a["TEST_DEPS"]))
names = {name for name, _, _ in packages.values()}

def owner(path):
    """The package folder a project path belongs to (the deepest one)."""
    best = None
    for folder in packages:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best

def is_testkit(name):
    return name == "testkit" or name.startswith("testkit_")

include = re.compile(r'^\s*#\s*include\s+"((?:internal|pkg|cmd|bench)/[^"]+)"', re.M)
violations = []

def check(path, allowed, product, own=None):
    for target in include.findall(open(path, errors="replace").read()):
        folder = owner(target)
        if folder is None and own is not None and target.startswith(own + "/"):
            continue  # the folder's own shared header (bench/stats.h)
        if folder is None:
            violations.append(f"{path}: includes {target}, which belongs to no package")
            continue
        name = packages[folder][0]
        testing = "/testing/" in target
        if product and (is_testkit(name) or testing):
            violations.append(f"{path}: product code includes the test-only header {target}")
        elif name != "base" and name not in allowed and not (testing and name + "_testing" in allowed):
            violations.append(f"{path}: includes {target} of package {name}, which is not among "
                              f"its dependencies")

def sources(folder, nested_packages=True):
    for dirpath, dirnames, files in os.walk(folder):
        if dirpath != folder and nested_packages and dirpath in packages:
            dirnames[:] = []
            continue
        for f in files:
            if f.endswith((".h", ".cpp", ".inc")):
                yield os.path.join(dirpath, f)

for folder, (name, deps, test_deps) in packages.items():
    peer = is_testkit(name)
    for path in sources(folder):
        rel = os.path.relpath(path, folder)
        test = path.endswith("_test.cpp") or rel.startswith("testing/")
        allowed = {name} | deps | (test_deps if test else set())
        check(path, allowed, product=not (test or peer))

def links(text, target):
    out = set()
    for m in re.finditer(r"target_link_libraries\(\s*([\w${}]+)([^)]*)\)", text):
        if m.group(1) in (target, "${name}"):
            out |= set(words(m.group(2))) - {"PRIVATE", "PUBLIC", "INTERFACE"}
    return out

# cmd/<binary>/ holds one program each; bench/ one binary per bench_*.cpp.
for binary in sorted(os.listdir("cmd")):
    folder = os.path.join("cmd", binary)
    text = open(os.path.join(folder, "CMakeLists.txt")).read()
    allowed = links(text, binary)
    for path in sources(folder, nested_packages=False):
        check(path, allowed, product=True)
bench = open("bench/CMakeLists.txt").read()
for f in sorted(os.listdir("bench")):
    if f.startswith("bench_") and f.endswith(".cpp"):
        check(os.path.join("bench", f), links(bench, f[:-4]), product=False, own="bench")

for v in violations:
    print("layering:", v)
if violations:
    sys.exit(1)
PY
