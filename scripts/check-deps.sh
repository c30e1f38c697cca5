#!/usr/bin/env bash
# The gateway's dependencies run one way, one floor per folder:
#   platform/            at the bottom (the log among them)
#   gateway/ferrox, gateway/modbus    the codecs, which never include each other nor the
#                                     log: they report by result, the caller logs
#   gateway/records      the records the threads share
#   gateway/polling, gateway/cloud    the two sides, which never include each other
#   gateway/app          the top: loader, launch, wiring, main
# The build's include roots refuse such an include too; this check names it plainly.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
bad=0
forbid() {  # folder pattern what
    local hits
    hits=$(grep -rnE "#include \"$2" "$1" --include='*.cpp' --include='*.h' | grep -v '/tests/')
    if [ -n "$hits" ]; then
        printf '%s must not include %s:\n%s\n' "$1" "$3" "$hits"
        bad=1
    fi
}
forbid platform 'gateway/' 'the gateway'
forbid gateway/modbus 'gateway/ferrox/' 'the ferrox codec'
forbid gateway/ferrox 'gateway/modbus/' 'the Modbus codec'
for codec in gateway/ferrox gateway/modbus; do
    forbid "$codec" 'gateway/(records|polling|cloud|app)/' 'anything above the codecs'
    forbid "$codec" 'platform/log/' 'the log (a codec reports by its result)'
done
forbid gateway/records 'gateway/(polling|cloud|app)/' 'anything above the records'
forbid gateway/cloud 'gateway/polling/' 'the pollers'
forbid gateway/polling 'gateway/cloud/' 'the cloud link'
forbid gateway/polling 'gateway/app/' 'the wiring'
forbid gateway/cloud 'gateway/app/' 'the wiring'
[ "$bad" -eq 0 ] && echo "include directions hold"
exit "$bad"
