#!/bin/bash
# One wrapper job under Slurm. The slot directory lies on a file system that every node sees;
# the job changes into it and becomes the wrapper, so that Slurm's signals reach the wrapper
# itself. A job that Slurm stops and starts again (requeue, preemption, node failure) finds
# the wrapper's checkpoint in the slot and goes on from the first unfinished task.
#
# The slot: $KORVI_SLOTS/slot_<index> in a job array (see submit_slots), else $KORVI_SLOT,
# else the directory the job starts in (sbatch --chdir=SLOT). The wrapper: $KORVI_WRAPPER,
# else "wrapper" on PATH.
#
# Exit status (the wrapper's): 0 done; 143 ended by SIGTERM with its checkpoint kept, worth
# requeueing; 195 a task failed; 1 a broken job; see docs/batch.md.
#
#SBATCH --job-name=korvi
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
# For warning before the time limit (the wrapper then ends the tasks, keeps the checkpoint and
# exits with 143), remove one '#' from both lines below and set the limit:
##SBATCH --time=04:00:00
##SBATCH --signal=B:TERM@120

if [ -n "${SLURM_ARRAY_TASK_ID:-}" ] && [ -n "${KORVI_SLOTS:-}" ]; then
    slot=$KORVI_SLOTS/slot_$SLURM_ARRAY_TASK_ID
else
    slot=${KORVI_SLOT:-.}
fi
cd "$slot" || { echo "wrapper_job: no slot directory $slot" >&2; exit 1; }
echo "wrapper_job: job ${SLURM_JOB_ID:-?} on $(hostname -s), run $((${SLURM_RESTART_COUNT:-0} + 1)), slot $(pwd)"
exec "${KORVI_WRAPPER:-wrapper}" --nthreads "${SLURM_CPUS_PER_TASK:-1}"
