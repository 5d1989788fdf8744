#!/bin/sh
# Sorts the numbers of the input archive: stage.sh INPUT OUTPUT
set -e
echo stage >> runs.txt
sort -n "$1" > "$2"
