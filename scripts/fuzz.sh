#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan + UBSan) and runs each for a bounded time:
# FUZZ_SECONDS each (default 15), FUZZ_JOBS at once (default: the cores, at most 4). Fails on
# any crash, failed check or sanitizer report. FUZZ_TARGETS="a b" runs only those targets.
# A longer run is described in fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-15}
JOBS=${FUZZ_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
ALL_TARGETS=(ferrox_serial_check ferrox_tcp_check ferrox_decode modbus_rtu_check modbus_decode
             uci_parse cloud_messages portwatch_event)
read -r -a TARGETS <<< "${FUZZ_TARGETS:-${ALL_TARGETS[*]}}"

# The code each target exercises, in groups compiled once (instrumented, no libFuzzer main).
declare -A GROUP_SRCS=(
    [codecs]="gateway/ferrox/*.cpp gateway/modbus/*.cpp platform/text_number/*.cpp"
    [uci]="platform/uci/*.cpp"
    [cloud]="gateway/cloud/messages.cpp gateway/cloud/shadow.cpp gateway/cloud/topics.cpp gateway/cloud/saved_periods.cpp
             gateway/records/records.cpp platform/log/log.cpp"
    [portwatch]="portwatch/event.cpp portwatch/text.cpp platform/log/log.cpp"
)
group_of() {
    case "$1" in
        uci_parse) echo uci ;;
        cloud_messages) echo cloud ;;
        portwatch_event) echo portwatch ;;
        *) echo codecs ;;
    esac
}
read -r -a JSONC_CFLAGS <<< "$(pkg-config --cflags json-c libmosquitto)"
read -r -a JSONC_LIBS <<< "$(pkg-config --libs json-c)"
# shellcheck disable=SC2054  # -fsanitize takes a comma list: one word, not array elements
CXXFLAGS=(-std=c++20 -O1 -g -I. -Wall -Wextra -Werror -fno-omit-frame-pointer
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all "${JSONC_CFLAGS[@]}")
LIB_FLAGS=("${CXXFLAGS[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}")

# A fresh object dir: a stale object of a renamed source would link in twice.
rm -rf "$OUT/obj"
declare -A wanted=()
for t in "${TARGETS[@]}"; do wanted[$(group_of "$t")]=1; done
# One "<group> <source>" line per object, given to sh as $1 before the flags (which the
# inner sh expands).
# shellcheck disable=SC2016
for g in "${!wanted[@]}"; do
    mkdir -p "$OUT/obj/$g"
    # shellcheck disable=SC2086  # the group lists are globs to expand
    for src in ${GROUP_SRCS[$g]}; do echo "$g $src"; done
done | OUT="$OUT" xargs -P "$(nproc)" -I{} sh -c 'g=${1%% *} src=${1#* }; shift
    clang++ "$@" -c "$src" -o "$OUT/obj/$g/$(echo "$src" | tr / _).o"' _ {} "${LIB_FLAGS[@]}"
for t in "${TARGETS[@]}"; do
    g=$(group_of "$t")
    clang++ "${CXXFLAGS[@]}" "fuzz/$t.cpp" "$OUT/obj/$g"/*.o "${JSONC_LIBS[@]}" -o "$OUT/$t"
done

run_target() {
    local t=$1 seeds=() dict=() max_len=600  # replies fit in 600 bytes
    [ "$(group_of "$t")" = codecs ] || max_len=4096  # config files, documents, events
    mkdir -p "$OUT/corpus-$t"
    [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
    # The shipped default configs are good UCI seeds, after a first byte that picks the mode
    # of a named package.
    if [ "$t" = uci_parse ]; then
        mkdir -p "$OUT/seeds-$t"
        for f in packaging/openwrt/ferrox/files/*.config; do
            { printf '\000'; cat "$f"; } >"$OUT/seeds-$t/$(basename "$f")"
        done
        seeds+=("$OUT/seeds-$t")
    fi
    [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
    # The outer limit holds even if libFuzzer overruns its own (one slow input, a hang).
    # close_fd_mask=1: the message handling prints every payload on standard output.
    timeout -k 5 "$((SECONDS_EACH + 30))" \
        "$OUT/$t" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=10 -close_fd_mask=1 \
        "${dict[@]}" -artifact_prefix="$OUT/$t-" "$OUT/corpus-$t" "${seeds[@]}" \
        >"$OUT/$t.log" 2>&1
    echo $? >"$OUT/$t.rc"
}

failed=()
running=0
for t in "${TARGETS[@]}"; do
    rm -f "$OUT/$t.rc"
    run_target "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait
for t in "${TARGETS[@]}"; do
    [ "$(cat "$OUT/$t.rc" 2>/dev/null)" = 0 ] || failed+=("$t")
done
for t in "${TARGETS[@]}"; do
    echo "--- $t"
    # A sanitizer report that did not stop the run still counts as a failure.
    if grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' \
            "$OUT/$t.log"; then
        failed+=("$t (sanitizer report)")
    fi
    case " ${failed[*]} " in *" $t "*|*" $t ("*) tail -40 "$OUT/$t.log" ;; esac
    grep -E '^#[0-9]+.*DONE' "$OUT/$t.log" | tail -1 || true
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing FAILED: ${failed[*]}"
    exit 1
fi
echo "fuzzing passed: ${#TARGETS[@]} targets, ${SECONDS_EACH}s each"
