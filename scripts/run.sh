#!/usr/bin/env bash
# Main job: installs what is missing, builds the release tree and runs uidreader.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF -DKX_BENCH=OFF
exec "$root/build/release/uidreader" "$@"
