#!/usr/bin/env bash
# The gateway's dependencies run one way: the two codecs never include each other or the
# records, and the cloud link never includes the pollers' side (nor they the cloud's).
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
forbid gateway/modbus 'gateway/ferrox/' 'the ferrox codec'
forbid gateway/ferrox 'gateway/modbus/' 'the Modbus codec'
above_codecs='gateway/(polling|cloud|core/[a-z_]*)'  # of core, only the log is below them
for codec in gateway/ferrox gateway/modbus; do
    hits=$(grep -rnE "#include \"$above_codecs" "$codec" --include='*.cpp' --include='*.h' |
        grep -v '/tests/' | grep -v '"gateway/core/log.h"')
    if [ -n "$hits" ]; then
        printf '%s must include nothing above the codecs but the log:\n%s\n' "$codec" "$hits"
        bad=1
    fi
done
forbid gateway/cloud 'gateway/polling/' 'the pollers'
forbid gateway/polling 'gateway/cloud/' 'the cloud link'
forbid gateway/polling 'gateway/core/(launch|loader|collector|main)' 'the wiring'
forbid gateway/cloud 'gateway/core/(launch|loader|collector|main)' 'the wiring'
[ "$bad" -eq 0 ] && echo "include directions hold"
exit "$bad"
