#!/usr/bin/env bash
# The shared library exports exactly the functions its public headers
# (zo/zo.h, zo/zo_a2x.h, ...) declare.
#   check_exports.sh LIB HEADER_DIR [NAME...]
# With names, also each of them must be among the exports.
set -euo pipefail
lib=$1 dir=$2
shift 2
want=$(grep -oE 'ZO_API [^(]*\b(zo_[a-z0-9_]+)\(' "$dir"/zo*.h | grep -oE 'zo_[a-z0-9_]+\($' | tr -d '(' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if [ "$want" != "$have" ]; then
    echo "exported names differ from the public headers:"
    diff <(echo "$want") <(echo "$have") || true
    exit 1
fi
for name in "$@"; do
    if ! grep -qx "$name" <<<"$have"; then
        echo "$name is not exported"
        exit 1
    fi
done
echo "$(echo "$have" | wc -l) exported names, all zo_*, as declared${1:+; $# named ones among them}"
