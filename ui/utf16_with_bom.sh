#!/bin/sh
# Converts a UTF-8 text file to UTF-16 little-endian that begins with the byte-order mark.
# Usage: utf16_with_bom.sh IN OUT
set -e
{ printf '\357\273\277'; cat "$1"; } | iconv -f UTF-8 -t UTF-16LE > "$2.tmp"
mv "$2.tmp" "$2"
