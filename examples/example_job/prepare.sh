#!/bin/sh
# Sorts the numbers of the input archive: prepare.sh INPUT OUTPUT
set -e
sort -n "$1" > "$2"
echo "prepare: $(wc -l < "$2") numbers sorted into $2"
