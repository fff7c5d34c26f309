# stress-ng's thread stressors on the C library's threads, bounded by
# operation counts: futex waits and wakes, thread creation and joins (the
# exit's cleared TID word wakes the joiner), and the scheduling-policy
# calls cycled over every policy.  --verify checks what each stressor saw.
# The mutex stressor is left out for now: on one CPU its real-time threads
# can take the SIGALRM meant to end the stressor's pause (a thread that
# unblocks it takes the shared signal), and the run then waits for the
# alarm, which is not built yet.
. /real/lib.sh

stress_ng --futex 2 --futex-ops 4000 --pthread 2 --pthread-ops 400 --schedpolicy 1 --schedpolicy-ops 200 \
    --verify --metrics-brief
finish
