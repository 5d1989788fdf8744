#!/bin/sh
# Sums the sorted numbers in steps, one a second, checkpointing after each step so that a
# restarted job goes on where it stopped: compute.sh --steps N --threads T
steps=$2
threads=$4
state=compute_state.txt
step=0
sum=0
if [ -f "$state" ]; then
    read step sum < "$state"
    echo "compute: resuming at step $step" >&2
fi
total=$(wc -l < out_sorted.txt)
while [ "$step" -lt "$steps" ]; do
    step=$((step + 1))
    # Each step adds its share of the numbers.
    chunk=$(( (total + steps - 1) / steps ))
    part=$(sed -n "$(( (step - 1) * chunk + 1 )),$(( step * chunk ))p" out_sorted.txt |
           awk '{ s += $1 } END { print s + 0 }')
    sum=$((sum + part))
    echo "$step $sum" > "$state.new" && mv "$state.new" "$state"
    awk -v s="$step" -v n="$steps" 'BEGIN { printf "%.4f\n", s / n }' >> compute_fraction.txt
    sleep 1
done
echo "sum $sum (steps $steps, threads $threads, $EXAMPLE_GREETING)" > out_result.txt
