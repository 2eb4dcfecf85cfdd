#!/usr/bin/env bash
# make-fixtures.sh KXASM: makes the Windows executables in this folder, byte for byte the same on
# every run, from hello.kxs (assembled with the kxasm given, into hello.kxb) and the .rc scripts
# written below. Needs the MinGW-w64 binutils and a C preprocessor for windres:
#
#   apt-get install binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 cpp python3
#
# The tests use the committed files and need none of these tools.
#
#   hello-pe32.exe   i686, the five KXIR resources (language-neutral) among an icon, version
#                    information, a string table, RCDATA, and named types sorting around KXIR
#   hello-pe64.exe   x86-64, resources in several languages (only the neutral, U.S. English or
#                    lowest-id copy holds the program's bytes; the others hold wrong ones) and an
#                    extra KXIR resource
#   hello-kxres.exe  x86-64, the resources in a section named .kxres instead of .rsrc
#   incomplete.exe   i686, KXIR without EEPR and with an empty DATA
#   no-program.exe   i686, an icon and version information, no KXIR resources
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 KXASM" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
kxasm=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C SOURCE_DATE_EPOCH=0

"$kxasm" "$here/hello.kxs" -o "$here/hello.kxb"

# The five resources of the bundle, one file each (VERS.bin, ...), and bytes for the wrong copies.
python3 - "$here/hello.kxb" <<'PY'
import struct, sys
b = open(sys.argv[1], 'rb').read()
assert b[:8] == b'KXIRBNDL'
count = struct.unpack_from('<I', b, 12)[0]
pos = 16
for _ in range(count):
    n = b[pos]; name = b[pos + 1:pos + 1 + n].decode(); pos += 1 + n
    size = struct.unpack_from('<I', b, pos)[0]; pos += 4
    open(name + '.bin', 'wb').write(b[pos:pos + size]); pos += size
open('wrong.bin', 'wb').write(b'\x00\x01\x00\x00\x00\x10\x00\x00')
open('empty.bin', 'wb').write(b'')
open('note.txt', 'wb').write(b'not part of the program\n')
# A 1 x 1 icon, 32 bits per pixel: directory, one entry, the bitmap header, pixel, mask.
bmp = struct.pack('<IiiHHIIiiII', 40, 1, 2, 1, 32, 0, 8, 0, 0, 0, 0) + b'\x00\x80\xff\xff' + b'\0' * 4
ico = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', 1, 1, 0, 0, 1, 32, len(bmp), 22) + bmp
open('icon.ico', 'wb').write(ico)
PY

cat > extras.rc <<'RC'
LANGUAGE 0, 0
1 ICON "icon.ico"
1 VERSIONINFO
FILEVERSION 1, 0, 0, 0
PRODUCTVERSION 1, 0, 0, 0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileDescription", "Terminal program test fixture"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC

cat > pe32.rc <<'RC'
#include "extras.rc"
STRINGTABLE
BEGIN
  1, "a string"
END
7 RCDATA "note.txt"
CODE KXIA "wrong.bin"
CODE KXIZ "wrong.bin"
VERS KXIR "VERS.bin"
VMTP KXIR "VMTP.bin"
CODE KXIR "CODE.bin"
DATA KXIR "DATA.bin"
EEPR KXIR "EEPR.bin"
RC

cat > pe64.rc <<'RC'
#include "extras.rc"
LANGUAGE 7, 1
VERS KXIR "wrong.bin"
CODE KXIR "wrong.bin"
DATA KXIR "wrong.bin"
LANGUAGE 9, 1
CODE KXIR "CODE.bin"
EEPR KXIR "EEPR.bin"
LANGUAGE 12, 1
EEPR KXIR "wrong.bin"
LANGUAGE 0, 0
VERS KXIR "VERS.bin"
VMTP KXIR "VMTP.bin"
NOTE KXIR "note.txt"
LANGUAGE 0x1F, 1
VMTP KXIR "wrong.bin"
DATA KXIR "wrong.bin"
LANGUAGE 5, 1
DATA KXIR "DATA.bin"
RC

cat > incomplete.rc <<'RC'
#include "extras.rc"
VERS KXIR "VERS.bin"
VMTP KXIR "VMTP.bin"
CODE KXIR "CODE.bin"
DATA KXIR "empty.bin"
RC

cat > no-program.rc <<'RC'
#include "extras.rc"
RC

printf '.text\n.globl _start\n_start:\n  ret\n' > start.s

# link ARCH RC OUTPUT: a console executable whose entry point only returns, with the resources.
link() {
  local arch=$1 rc=$2 out=$3
  "$arch-w64-mingw32-as" start.s -o "start-$arch.o"
  "$arch-w64-mingw32-windres" --preprocessor=cpp --preprocessor-arg=-P -i "$rc" -O coff \
    -o "$rc.o"
  "$arch-w64-mingw32-ld" --no-insert-timestamp -e _start --subsystem console -s \
    -o "$out" "start-$arch.o" "$rc.o"
}

link i686 pe32.rc "$here/hello-pe32.exe"
link x86_64 pe64.rc "$here/hello-pe64.exe"
link x86_64 pe32.rc hello-rsrc.exe
x86_64-w64-mingw32-objcopy --rename-section .rsrc=.kxres hello-rsrc.exe "$here/hello-kxres.exe"
link i686 incomplete.rc "$here/incomplete.exe"
link i686 no-program.rc "$here/no-program.exe"
chmod 644 "$here"/*.exe
