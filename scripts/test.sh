#!/usr/bin/env bash
# The whole test run: installs what it needs, builds, then runs the unit tests, the
# sanitizer build of the unit tests, the mips and mipsel cross builds (mipsel on glibc and on
# musl) with their tests under qemu, the system tests of the real binaries in the router
# sandbox (with the documentation checks) beside bounded fuzz runs, then the system tests
# again against the ASan+UBSan and the ThreadSanitizer builds.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
JOBS=$(nproc)
LOGS=$(mktemp -d)
trap 'rm -rf "$LOGS"' EXIT
failed=()

# Each step's wall time, for the table at the end: a step lasts until the next one starts.
# The runs beside the system tests (fuzzing, the TSan build, the two sanitizer passes) time
# themselves into "<log>.time" files.
export LC_NUMERIC=C  # EPOCHREALTIME and awk agree on the decimal point
timing_names=() timing_secs=()
current_step="" current_start=""
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
close_step() {
    [ -n "$current_step" ] || return 0
    timing_names+=("$current_step")
    timing_secs+=("$(seconds_between "$current_start" "$EPOCHREALTIME")")
    current_step=""
}
timed() {  # file command... : runs the command, writing its wall time in seconds to file
    local file=$1 start=$EPOCHREALTIME rc; shift
    "$@"; rc=$?
    seconds_between "$start" "$EPOCHREALTIME" >"$file"
    return "$rc"
}
add_background_time() {  # name file
    [ -f "$2" ] || return 0
    timing_names+=("$1")
    timing_secs+=("$(cat "$2")")
}
step() {
    close_step
    printf '\n=== %s ===\n' "$*"
    current_step="$*" current_start=$EPOCHREALTIME
}
run_start=$EPOCHREALTIME
run_step() {  # name command...
    local name=$1; shift
    step "$name"
    if ! "$@"; then failed+=("$name"); fi
}

step "install dependencies"
bash scripts/install-deps.sh || { echo "dependency install failed"; exit 1; }

# The committed .clang-format holds for every C++ file: a formatting diff fails the run.
run_step "format check" bash -c 'git ls-files -z "*.cpp" "*.h" | xargs -0 clang-format --dry-run -Werror'

run_step "include directions" bash scripts/check-deps.sh

# The builds are the presets of CMakePresets.json (build, build-asan, build-tsan, build-mips,
# build-mipsel).
step "build"
cmake --preset default >/dev/null || exit 1
cmake --build --preset default -j "$JOBS" || exit 1

run_step "unit tests" bash -o pipefail -c 'ctest --test-dir build --output-on-failure -j "$1" | tee "$2"' _ "$JOBS" "$LOGS/ctest"

step "sanitizer build"
asan_built=0
if cmake --preset asan >/dev/null && cmake --build --preset asan -j "$JOBS"; then
    asan_built=1
    run_step "unit tests (ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        bash -o pipefail -c 'ctest --test-dir build-asan --output-on-failure -j "$1" | tee "$2"' _ "$JOBS" "$LOGS/ctest-asan"
else
    failed+=("sanitizer build")
fi

# The cross builds come first: the system tests include the mipsel gateway's run.
[ -x scripts/test-mips.sh ] && run_step "test-mips" scripts/test-mips.sh
# The router's own C library: the mipsel programs and every unit test on musl under qemu
# (its libraries are built once per machine into a cache outside the clone); tests/system/
# cross runs the gateway too. FERROX_MUSL=0 leaves it out (and the musl system tests).
musl_built=0
if [ "${FERROX_MUSL:-1}" != 0 ]; then
    step "test-musl"
    if bash -o pipefail -c 'scripts/musl-mipsel.sh | tee "$1"' _ "$LOGS/ctest-musl"; then
        musl_built=1
    else
        failed+=("test-musl")
    fi
fi

# Fuzzing and the ThreadSanitizer build only need the CPU, which the system tests mostly
# leave idle (they wait on timers and peers): both run beside them at the lowest priority,
# so they take what is spare and never the tests' share.
timed "$LOGS/fuzz.time" nice -n 19 scripts/fuzz.sh >"$LOGS/fuzz" 2>&1 &
fuzz_pid=$!
# ThreadSanitizer: the gateway's threads (pollers, MQTT, writer) share records;
# portwatch and clockfeed are single-threaded.
timed "$LOGS/tsan-build.time" nice -n 19 bash -c 'cmake --preset tsan >/dev/null &&
    cmake --build --preset tsan -j "$1" --target ferrox_master cloud_harness ferrox_clock_shift portwatch \
    clockfeed' _ "$JOBS" >"$LOGS/tsan-build" 2>&1 &
tsan_pid=$!

step "system tests"
# Most system tests wait on timers and peers rather than the CPU, so twice as many
# workers as cores keeps a small machine busy.
WORKERS=$(( JOBS * 2 < 8 ? JOBS * 2 : 8 ))
/usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$WORKERS" --timeout=600 tests/system \
    tests/docs | tee "$LOGS/pytest"
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("system tests")

# The system tests of the three programs again, against the static musl mipsel programs
# under qemu-mipsel (the musl gateway's run beside the native one is part of tests/system/
# cross above); only when this run built them, never a tree an earlier run left. Emulated,
# they wait on timers and peers even more than natively (a quarter of two cores' time,
# measured): eight workers on any machine.
if [ "$musl_built" -eq 1 ]; then
    step "system tests (musl: portwatch, clockfeed, the gateway)"
    FERROX_BIN_DIR="$PWD/build-musl/bin" FERROX_BIN_EMULATOR=qemu-mipsel FERROX_BIN_LIBC=musl \
        /usr/bin/python3 -m pytest -p no:cacheprovider -q -n 8 --timeout=600 \
        tests/system/portwatch tests/system/clockfeed tests/system/core tests/system/cloud \
        tests/system/polling | tee "$LOGS/pytest-musl"
    [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("system tests (musl)")
fi

step "fuzz"
wait "$fuzz_pid"; fuzz_rc=$?
cat "$LOGS/fuzz"
[ "$fuzz_rc" -eq 0 ] || failed+=("fuzz")

# The system tests again against sanitizer builds of the programs, minute-long runs left
# out. Programs write their reports to files (the sandbox passes the *SAN_OPTIONS on), so a
# report counts even when the test kills the program and never looks at its exit status.
# The two passes run side by side: the tests mostly wait on timers and peers, so this
# nearly halves their wall time on a small machine.
san_pass() {  # bin_dir preload log pytest-paths... ; leaves the exit status in log.rc
    local bin_dir=$1 preload=$2 log=$3 start=$EPOCHREALTIME; shift 3
    local reports="$bin_dir/../san-reports"
    rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
    reports=$(cd "$reports" && pwd)
    FERROX_BIN_DIR="$bin_dir" \
    ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1" \
    UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1:halt_on_error=1" \
    TSAN_OPTIONS="log_path=$reports/report:halt_on_error=0:second_deadlock_stack=1" \
    FERROX_SANITIZER_PRELOAD="$preload" \
        /usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$WORKERS" --timeout=900 \
        -m "not slow" "$@" >"$log" 2>&1
    echo $? >"$log.rc"
    seconds_between "$start" "$EPOCHREALTIME" >"$log.time"
}
san_result() {  # name bin_dir log
    local name=$1 reports="$2/../san-reports" log=$3
    step "$name"
    cat "$log"
    [ "$(cat "$log.rc" 2>/dev/null)" = 0 ] || failed+=("$name")
    if compgen -G "$reports/report*" >/dev/null; then
        for f in "$reports"/report*; do printf '\n--- %s\n' "$f"; cat "$f"; done
        failed+=("$name: sanitizer reports")
    fi
}

step "ThreadSanitizer build"
tsan_built=0
if wait "$tsan_pid"; then
    tsan_built=1
    echo "built build-tsan"
else
    cat "$LOGS/tsan-build"
    failed+=("ThreadSanitizer build")
fi
# The gateway's own tests under TSan; under ASan everything but the tests that run no
# program of ours under it (the sandbox's self-tests, the packaging checks, the mipsel
# run) and the demo, whose paths the gateway's tests already cover.
tsan_dirs=()
for d in core cloud polling reliability; do
    [ -d "tests/system/$d" ] && tsan_dirs+=("tests/system/$d")
done
asan_skip=()
for d in sandbox packaging cross demo; do
    [ -d "tests/system/$d" ] && asan_skip+=("--ignore=tests/system/$d")
done

step "system tests under the sanitizers (ASan+UBSan, TSan)"
# The ASan runtime comes first in a preload list (clockfeed's tests preload a clock recorder).
[ "$asan_built" -eq 1 ] && san_pass "$PWD/build-asan/bin" "$(gcc -print-file-name=libasan.so)" \
    "$LOGS/pytest-asan" "${asan_skip[@]}" tests/system &
[ "$tsan_built" -eq 1 ] && san_pass "$PWD/build-tsan/bin" "" "$LOGS/pytest-tsan" \
    "${tsan_dirs[@]}" &
wait
[ "$asan_built" -eq 1 ] && san_result "system tests (ASan+UBSan)" build-asan/bin "$LOGS/pytest-asan"
[ "$tsan_built" -eq 1 ] && san_result "system tests (TSan)" build-tsan/bin "$LOGS/pytest-tsan"

# One closing line for everything that ran: unit tests (the native, sanitizer and musl
# builds) and the four system test passes.
count() {  # file regex -> the number before the last match (pytest's summary line)
    grep -hoE "$2" "$1" 2>/dev/null | tail -n 1 | grep -oE '^[0-9]+' || echo 0
}
unit_logs=("$LOGS/ctest" "$LOGS/ctest-asan" "$LOGS/ctest-musl")
unit_total=$(grep -hoE 'out of [0-9]+' "${unit_logs[@]}" 2>/dev/null |
    grep -oE '[0-9]+' | awk '{s+=$1} END {print s+0}')
unit_failed=$(grep -hoE '[0-9]+ tests failed' "${unit_logs[@]}" 2>/dev/null |
    grep -oE '^[0-9]+' | awk '{s+=$1} END {print s+0}')
sys_passed=0 sys_failed=0
for log in "$LOGS/pytest" "$LOGS/pytest-musl" "$LOGS/pytest-asan" "$LOGS/pytest-tsan"; do
    sys_passed=$(( sys_passed + $(count "$log" '[0-9]+ passed') ))
    sys_failed=$(( sys_failed + $(count "$log" '[0-9]+ failed') + $(count "$log" '[0-9]+ errors?') ))
done

close_step
add_background_time "fuzz run (beside the system tests)" "$LOGS/fuzz.time"
add_background_time "ThreadSanitizer build (beside the system tests)" "$LOGS/tsan-build.time"
add_background_time "system tests (ASan+UBSan) run" "$LOGS/pytest-asan.time"
add_background_time "system tests (TSan) run" "$LOGS/pytest-tsan.time"
printf '\n%-52s %9s\n' "step" "seconds"
for i in "${!timing_names[@]}"; do
    printf '%-52s %9s\n' "${timing_names[$i]}" "${timing_secs[$i]}"
done
printf '%-52s %9s\n' "whole run" "$(seconds_between "$run_start" "$EPOCHREALTIME")"

passed=$(( unit_total - unit_failed + sys_passed ))
failures=$(( unit_failed + sys_failed ))
# A failed step with no failed test of its own (a build, the MIPS run, fuzzing) counts once.
[ ${#failed[@]} -gt 0 ] && [ "$failures" -eq 0 ] && failures=${#failed[@]}
printf '\n'
[ ${#failed[@]} -gt 0 ] && printf 'FAILED steps: %s\n' "${failed[*]}"
printf 'tests: %d passed, %d failed\n' "$passed" "$failures"
[ ${#failed[@]} -eq 0 ]
