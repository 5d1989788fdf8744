#!/bin/sh
# Sums the squares of the sorted numbers in steps of a second each, with a checkpoint after
# every step, so that a run that is stopped goes on where it was: crunch.sh --steps N.
# Like many batch programs it ends with status 0 on SIGTERM (its state is on disk already),
# and a helper process that ignores SIGTERM keeps a heartbeat file fresh while it works.
steps=$2
echo crunch >> runs.txt
(trap '' TERM; while :; do touch crunch_alive; sleep 1; done) &
helper=$!
trap 'exit 0' TERM
step=0
sum=0
if [ -f crunch_state.txt ]; then
    read step sum < crunch_state.txt
fi
total=$(wc -l < out_sorted.txt)
chunk=$(( (total + steps - 1) / steps ))
while [ "$step" -lt "$steps" ]; do
    step=$((step + 1))
    part=$(sed -n "$(( (step - 1) * chunk + 1 )),$(( step * chunk ))p" out_sorted.txt |
           awk '{ s += $1 * $1 } END { print s + 0 }')
    sum=$((sum + part))
    sleep 1
    echo "$step $sum" > crunch_state.new && mv crunch_state.new crunch_state.txt
    echo "$step $steps" | awk '{ printf "%.4f\n", $1 / $2 }' >> crunch_fraction.txt
done
kill -KILL "$helper"
echo "sum of squares $sum in $steps steps" > out_crunch.txt
