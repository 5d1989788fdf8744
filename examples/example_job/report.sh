#!/bin/sh
# Writes a short report of the job's results to standard output.
echo "report"
echo "  sorted: $(wc -l < out_sorted.txt) numbers, smallest $(head -n 1 out_sorted.txt), largest $(tail -n 1 out_sorted.txt)"
echo "  $(cat out_result.txt)"
echo "  parameters: $(cat params.txt)"
