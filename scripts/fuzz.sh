#!/usr/bin/env bash
# Builds a libFuzzer target (clang, ASan + UBSan) for every reply check and decoder of the
# protocol codecs and runs each for a bounded time. Fails on any crash or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
TARGETS=(ferrox_serial_check ferrox_tcp_check ferrox_decode modbus_rtu_check modbus_decode)
mkdir -p "$OUT"
CXXFLAGS=(-std=c++20 -O1 -g -I. -Wall -Wextra -Werror -fno-omit-frame-pointer
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
CODEC_SRCS=(gateway/ferrox/*.cpp gateway/modbus/*.cpp gateway/core/log.cpp)
# The codecs once, instrumented, for every target (no libFuzzer main in them).
LIB_FLAGS=("${CXXFLAGS[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}")
# A fresh object dir: a stale object of a renamed source would link in twice.
rm -rf "$OUT/obj"
mkdir -p "$OUT/obj"
printf '%s\n' "${CODEC_SRCS[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'clang++ "$@" -c "{}" -o "'"$OUT"'/obj/$(echo "{}" | tr / _).o"' _ "${LIB_FLAGS[@]}"
failed=()
for t in "${TARGETS[@]}"; do
    echo "--- $t"
    clang++ "${CXXFLAGS[@]}" "fuzz/$t.cpp" "$OUT"/obj/*.o -o "$OUT/$t"
    mkdir -p "$OUT/corpus-$t"
    # The outer limit holds even if libFuzzer overruns its own (one slow input, a hang).
    if ! timeout -k 5 "$((SECONDS_EACH + 30))" \
            "$OUT/$t" -max_total_time="$SECONDS_EACH" -max_len=600 -timeout=10 \
            -artifact_prefix="$OUT/$t-" "$OUT/corpus-$t" >"$OUT/$t.log" 2>&1; then
        failed+=("$t")
        tail -40 "$OUT/$t.log"
    fi
    # A sanitizer report that did not stop the run still counts as a failure.
    if grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' \
            "$OUT/$t.log"; then
        failed+=("$t (sanitizer report)")
    fi
    grep -E '^#[0-9]+.*DONE' "$OUT/$t.log" | tail -1 || true
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing FAILED: ${failed[*]}"
    exit 1
fi
echo "fuzzing passed: ${#TARGETS[@]} targets, ${SECONDS_EACH}s each"
