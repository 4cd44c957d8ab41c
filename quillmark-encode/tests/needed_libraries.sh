#!/bin/sh
# Fails when the shared library $1 needs anything at run time beyond the C
# and C++ runtime and libjpeg.so.62 (Debian's libjpeg.a cannot go into a
# shared library).
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed"
for lib in $needed; do
  case "$lib" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*|libjpeg.so.62) ;;
    *) echo "needs $lib" >&2; exit 1 ;;
  esac
done
