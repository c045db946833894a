#!/usr/bin/env bash
# Builds exactly the tests that a ctest regex selects in a preset's build, so
# that a step running `ctest -R REGEX` after it cannot meet a test without its
# program (a new test that matches the regex is built with the others instead
# of running as "Not Run"), then checks that every one of them has it.
#   scripts/build-tests.sh PRESET REGEX          configures, builds, checks
#   scripts/build-tests.sh --list PRESET REGEX   prints the targets, one a line
#   scripts/build-tests.sh --check PRESET REGEX  only checks (after a build
#                                                that took the --list targets)
# --list and --check need the preset configured (cmake --preset PRESET).
# A test's targets are its own name (tw_add_test and tw_add_gui_test name the
# program after the test) and every program of the build on its command line;
# programs that a test starts by a compiled-in path come with it through
# add_dependencies.
set -uo pipefail
cd "$(dirname "$0")/.."
mode=build
case "${1:-}" in --list) mode=list; shift ;; --check) mode=check; shift ;; esac
[ $# -eq 2 ] || { echo "usage: $0 [--list|--check] PRESET REGEX" >&2; exit 2; }
preset=$1 regex=$2
dir=$PWD/build-$preset
[ "$preset" = default ] && dir=$PWD/build
# --list and --check read a build directory that is configured already.
if [ $mode = build ]; then cmake --preset "$preset" >/dev/null || exit 1; fi

# Prints the targets (mode list) or the selected tests ctest finds no program for (mode missing).
query() {
  local json targets
  json=$(cd "$dir" && ctest --show-only=json-v1 -R "$regex") || { echo "$0: ctest could not list $dir" >&2; return 1; }
  targets=$(ninja -C "$dir" -t targets all) || return 1
  TW_JSON=$json TW_TARGETS=$targets python3 - "$dir" "$regex" "$1" <<'EOF'
import json, os, re, sys

build_dir, regex, mode = sys.argv[1:4]
known = {line.split(":", 1)[0] for line in os.environ["TW_TARGETS"].splitlines()}
# ctest also lists the fixtures the selected tests require; those run scripts.
selected = [t for t in json.loads(os.environ["TW_JSON"])["tests"] if re.search(regex, t["name"])]
if not selected:
    sys.exit(f"build-tests.sh: no test in {build_dir} matches '{regex}'")
out = []
for t in selected:
    command = t.get("command") or []
    if mode == "missing":
        # ctest lists no command for a test whose program it cannot find; a
        # wrapper (with-xvfb.sh, with-netns.sh) names the program after it.
        programs = [a for a in command if a.startswith(build_dir + "/") and os.path.basename(a) in known]
        if not command or not all(os.path.exists(a) for a in command[:1] + programs):
            out.append(t["name"])
        continue
    for name in [t["name"]] + [os.path.basename(a) for a in command if a.startswith(build_dir + "/")]:
        if name in known and name not in out:
            out.append(name)
print("\n".join(out))
EOF
}

if [ $mode != check ]; then
  targets=$(query list) || exit 1
  if [ $mode = list ]; then echo "$targets"; exit 0; fi
  # shellcheck disable=SC2086  # one target a word
  cmake --build --preset "$preset" -j "$(scripts/jobs.sh)" --target $targets || exit 1
fi
missing=$(query missing) || exit 1
if [ -n "$missing" ]; then
  echo "build-tests.sh: selected by '$regex' but without a program after the build:" $missing
  echo "  (name the program after the test, put it on the test's command line or add_dependencies to it)"
  exit 1
fi
