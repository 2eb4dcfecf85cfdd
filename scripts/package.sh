#!/usr/bin/env bash
# package.sh [BUILD_DIR [OUT_DIR]]: builds the Debian package korvex_VERSION_ARCH.deb from a
# configured build tree (default build/test-release, the Release tree scripts/test.sh builds)
# into OUT_DIR (default build/package) and prints the package's path.
#
# It builds what the package holds (nothing else), installs the tree with `cmake --install
# --strip` under /usr into a staging directory, compresses the manual pages, adds the copyright
# file and the changelog (scripts/debian/), takes the shared-library dependencies from
# dpkg-shlibdeps and writes the package with dpkg-deb. The version is the one the tools
# report; the changelog's latest entry must name it. KX_MAINTAINER overrides the Maintainer
# field (default: the changelog's latest signature).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
  -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
build=$(cd "${1:-$root/build/test-release}" && pwd)
out=${2:-$root/build/package}
die() {
  echo "package.sh: $*" >&2
  exit 1
}
[ -f "$build/CMakeCache.txt" ] || die "$build is no configured build tree"
for tool in dpkg-deb dpkg-shlibdeps gzip strip; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh package installs it)"
done

# What the package holds: the runtime, every tool, uidreader and the manual pages.
targets=(kxrun bind_uidreader manpages)
for src in "$root"/tools/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" --target "${targets[@]}" >/dev/null

mkdir -p "$out"
out=$(cd "$out" && pwd)
# The staging directory is laid out as dpkg-shlibdeps expects (debian/control beside the
# package's tree debian/korvex).
work=$out/work
stage=$work/debian/korvex
rm -rf "$work"
mkdir -p "$work/debian"
printf 'Source: korvex\n\nPackage: korvex\nArchitecture: any\n' >"$work/debian/control"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null

# `--strip` leaves the .comment and .note sections, which Debian's packages drop too. The bound
# uidreader is bound again to the runtime so stripped (stripping it would drop its program).
is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }
for file in "$stage"/usr/bin/* "$stage"/usr/lib/korvex/kxrun; do
  if is_elf "$file" && [ "$file" != "$stage/usr/bin/uidreader" ]; then
    strip --remove-section=.comment --remove-section=.note "$file"
  fi
done
"$stage/usr/bin/kxbind" "$stage/usr/lib/korvex/kxrun" "$build/uidreader.kxb" \
  -o "$stage/usr/bin/uidreader"

version=$("$stage/usr/bin/kxasm" --version | awk '{ print $2 }')
[ -n "$version" ] || die "the tools report no version"
changelog=$root/scripts/debian/changelog
logged=$(sed -n '1s/^korvex (\([^)]*\)).*/\1/p' "$changelog")
[ "$logged" = "$version" ] ||
  die "the changelog's latest entry is $logged, the tools say $version: add an entry"
maintainer=${KX_MAINTAINER:-$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$changelog" | head -n 1)}
arch=$(dpkg --print-architecture)

doc=$stage/usr/share/doc/korvex
install -m 644 "$root/scripts/debian/copyright" "$doc/copyright"
gzip -9n -c "$changelog" >"$doc/changelog.gz"
find "$stage/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +

# Plain permissions whatever the umask was: directories and programs 755, everything else 644.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage"/usr/bin/* "$stage"/usr/lib/korvex/kxrun

# Shared-library dependencies of the ELF files (dpkg-shlibdeps finds the package's root by its
# DEBIAN directory).
mkdir -p "$stage/DEBIAN"
elves=()
for file in "$stage"/usr/bin/* "$stage"/usr/lib/korvex/kxrun; do
  if is_elf "$file"; then elves+=("$file"); fi
done
depends=$(cd "$work" && dpkg-shlibdeps -O "${elves[@]}" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: korvex
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Recommends: libpcsclite1
Suggests: pcscd, vsmartcard-vpcd, python3
Section: utils
Priority: optional
Description: terminal runtime and tools for Quillcard smart cards
 Korvex runs a compiled Terminal program (P-code) for Quillcard smart cards
 on a P-code virtual machine, with a text console, host files, PC/SC, serial
 and simulated card readers, the card protocols, command encryption, secure
 messaging and the cryptographic libraries the programs call.
 .
 The package holds the runtime, uidreader (reads the UID of a contactless
 card into UID.BIN), the assembler kxasm, the disassembler kxdis, kxbind to
 bind programs to the runtime, kxreg for the runtime's settings, the card
 simulator kxsim, the virtual card kxvcard and kx-pcsc-stack, a private
 pcscd with that card for trials without a reader.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb=$out/korvex_${version}_${arch}.deb
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
rm -rf "$work"
echo "$deb"
