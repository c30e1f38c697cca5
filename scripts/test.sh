#!/usr/bin/env bash
# The whole test run: installs what it needs, builds, then runs the unit tests, the
# sanitizer build of the unit tests, the big-endian codec check, the bounded fuzz runs
# and the system tests of the real binaries in the router sandbox.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
LOGS=$(mktemp -d)
trap 'rm -rf "$LOGS"' EXIT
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

run_step "unit tests" bash -o pipefail -c 'ctest --test-dir build --output-on-failure -j "$1" | tee "$2"' _ "$JOBS" "$LOGS/ctest"

step "sanitizer build"
if cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFERROX_SANITIZE=ON >/dev/null &&
   cmake --build build-asan -j "$JOBS"; then
    run_step "unit tests (ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        bash -o pipefail -c 'ctest --test-dir build-asan --output-on-failure -j "$1" | tee "$2"' _ "$JOBS" "$LOGS/ctest-asan"
else
    failed+=("sanitizer build")
fi

for extra in scripts/test-mips.sh scripts/fuzz.sh; do
    [ -x "$extra" ] && run_step "$(basename "$extra" .sh)" "$extra"
done

step "system tests"
# Most system tests wait on timers and peers rather than the CPU, so twice as many
# workers as cores keeps a small machine busy.
WORKERS=$(( JOBS * 2 < 8 ? JOBS * 2 : 8 ))
/usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$WORKERS" --timeout=600 tests/system \
    | tee "$LOGS/pytest"
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("system tests")

# One closing line for everything that ran: unit tests (both builds) and system tests.
count() {  # file regex -> the number before the last match (pytest's summary line)
    grep -hoE "$2" "$1" 2>/dev/null | tail -n 1 | grep -oE '^[0-9]+' || echo 0
}
unit_total=$(grep -hoE 'out of [0-9]+' "$LOGS/ctest" "$LOGS/ctest-asan" 2>/dev/null |
    grep -oE '[0-9]+' | awk '{s+=$1} END {print s+0}')
unit_failed=$(grep -hoE '[0-9]+ tests failed' "$LOGS/ctest" "$LOGS/ctest-asan" 2>/dev/null |
    grep -oE '^[0-9]+' | awk '{s+=$1} END {print s+0}')
sys_passed=$(count "$LOGS/pytest" '[0-9]+ passed')
sys_failed=$(( $(count "$LOGS/pytest" '[0-9]+ failed') + $(count "$LOGS/pytest" '[0-9]+ errors?') ))

passed=$(( unit_total - unit_failed + sys_passed ))
failures=$(( unit_failed + sys_failed ))
# A failed step with no failed test of its own (a build, the MIPS run, fuzzing) counts once.
[ ${#failed[@]} -gt 0 ] && [ "$failures" -eq 0 ] && failures=${#failed[@]}
printf '\n'
[ ${#failed[@]} -gt 0 ] && printf 'FAILED steps: %s\n' "${failed[*]}"
printf 'tests: %d passed, %d failed\n' "$passed" "$failures"
[ ${#failed[@]} -eq 0 ]
