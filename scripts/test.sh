#!/usr/bin/env bash
# The whole test run: installs what it needs, builds, then runs the unit tests, the
# sanitizer build of the unit tests, the big-endian codec check, the bounded fuzz runs
# and the system tests of the real binaries in the router sandbox.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
failed=()

step() { printf '\n=== %s ===\n' "$*"; }
run_step() {  # name command...
    local name=$1; shift
    step "$name"
    if ! "$@"; then failed+=("$name"); fi
}

step "install dependencies"
bash scripts/install-deps.sh || { echo "dependency install failed"; exit 1; }

step "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build -j "$JOBS" || exit 1

run_step "unit tests" ctest --test-dir build --output-on-failure -j "$JOBS"

step "sanitizer build"
if cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFERROX_SANITIZE=ON >/dev/null &&
   cmake --build build-asan -j "$JOBS"; then
    run_step "unit tests (ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j "$JOBS"
else
    failed+=("sanitizer build")
fi

for extra in scripts/test-mips.sh scripts/fuzz.sh; do
    [ -x "$extra" ] && run_step "$(basename "$extra" .sh)" "$extra"
done

step "system tests"
/usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$(( JOBS < 8 ? JOBS : 8 ))" \
    --timeout=600 tests/system
rc=$?
[ $rc -eq 0 ] || failed+=("system tests")

if [ ${#failed[@]} -gt 0 ]; then
    printf '\nFAILED: %s\n' "${failed[*]}"
    exit 1
fi
printf '\nall test steps passed\n'
