#!/usr/bin/env bash
# setup.sh [bench] [fuzz] [ct] [package]: installs the Debian packages that are missing, and runs
# no apt at all when nothing is. Without arguments: what the build, the tests and the main job
# need; `bench` adds Google Benchmark and Lua 5.4 (scripts/bench.sh), `fuzz` adds clang and its
# libFuzzer runtime (scripts/fuzz.sh), `ct` Valgrind with its memcheck header
# (scripts/ct-check.sh), `package` what building and checking the Debian package needs
# (scripts/package.sh, scripts/test-package.sh). ccache is used when present (scripts/build.sh),
# never installed.
set -euo pipefail
pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libssl-dev tmux pcscd libpcsclite1
      vsmartcard-vpcd python3 openssl valgrind)
for extra in "$@"; do
  case $extra in
    bench) pkgs+=(libbenchmark-dev lua5.4) ;;
    fuzz) pkgs+=(clang libclang-rt-14-dev) ;;
    package) pkgs+=(dpkg-dev lintian man-db) ;;
    ct) pkgs+=(valgrind) ;;
    *) echo "setup.sh: unknown group $extra (bench, fuzz, ct, package)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
