#!/usr/bin/env bash
# The shared library exports exactly the functions zo/zo.h declares.
set -euo pipefail
lib=$1 header=$2
want=$(grep -oE 'ZO_API [^(]*\b(zo_[a-z0-9_]+)\(' "$header" | grep -oE 'zo_[a-z0-9_]+\($' | tr -d '(' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if [ "$want" != "$have" ]; then
    echo "exported names differ from zo/zo.h:"
    diff <(echo "$want") <(echo "$have") || true
    exit 1
fi
echo "$(echo "$have" | wc -l) exported names, all zo_*, as declared"
