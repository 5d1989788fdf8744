#!/bin/sh
# Writes the job's summary to standard output.
echo summary >> runs.txt
echo "numbers: $(wc -l < out_sorted.txt), smallest $(head -n 1 out_sorted.txt), largest $(tail -n 1 out_sorted.txt)"
cat out_crunch.txt
