#!/bin/sh
# The Windows program must start on a Windows system with nothing added: it
# may import only DLLs that every Windows has. A library linked as a DLL by
# mistake (zlib1.dll, libstdc++-6.dll, libwinpthread-1.dll) fails here.
#
# usage: check_imports.sh PROGRAM.exe
set -eu
exe=$1
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" > /dev/null || objdump=objdump
imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "check_imports: no import table read from $exe"; exit 1; }
status=0
for dll in $imports; do
  case $dll in
    kernel32.dll | ws2_32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | \
    advapi32.dll | user32.dll | shell32.dll | ntdll.dll | bcrypt.dll | iphlpapi.dll) ;;
    *) echo "check_imports: $exe imports $dll, which Windows does not have"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "check_imports: $exe imports only system DLLs:" $imports
exit $status
