#!/usr/bin/env bash
# roundtrip.sh [DIR...]: lists every bundle in the directories (default: the bundle fuzzer's
# corpus, fuzz/corpus-BundleFuzz) with kxdis, assembles the listing with kxasm and checks that
# the result is byte for byte the bundle read. Files kxdis refuses (not bundles) are counted
# and skipped. Uses the tools of build/dev (built if missing). Exits 1 on any difference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/dev"
if [ ! -x "$bin/kxdis" ] || [ ! -x "$bin/kxasm" ] || [ ! -x "$bin/kxbind" ]; then
  cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BENCH=OFF >/dev/null
  cmake --build "$bin" --target kxdis kxasm kxbind
fi
[ $# -gt 0 ] || set -- "$root/fuzz/corpus-BundleFuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checked=0; refused=0; failed=0
for dir in "$@"; do
  for file in "$dir"/*; do
    [ -f "$file" ] || continue
    if ! "$bin/kxdis" "$file" >"$work/list.kxs" 2>/dev/null; then
      refused=$((refused + 1))
      continue
    fi
    checked=$((checked + 1))
    # A Windows executable lists the program kxbind --extract takes out of it; a bound
    # executable lists its bundle: compare with that bundle.
    if [ "$(head -c 2 "$file")" = MZ ]; then
      "$bin/kxbind" --extract "$file" -o "$work/in.kxb"
    elif [ "$(tail -c 8 "$file" | tr -d '\0')" = KXIRTAIL ]; then
      size=$(tail -c 16 "$file" | head -c 8 | od -An -t u8 | tr -d ' ')
      head -c $(($(stat -c %s "$file") - 16)) "$file" | tail -c "$size" >"$work/in.kxb"
    else
      cp "$file" "$work/in.kxb"
    fi
    if ! "$bin/kxasm" "$work/list.kxs" -o "$work/out.kxb" 2>"$work/err" ||
       ! cmp -s "$work/in.kxb" "$work/out.kxb"; then
      failed=$((failed + 1))
      echo "round trip differs: $file" >&2
      cat "$work/err" >&2
    fi
  done
done
echo "round trip: $checked bundles identical after kxdis -> kxasm: $((checked - failed)); differing: $failed; not bundles: $refused"
[ "$failed" -eq 0 ]
