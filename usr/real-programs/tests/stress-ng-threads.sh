# stress-ng's thread stressors on the C library's threads, bounded by
# operation counts: futex waits and wakes, thread creation and joins (the
# exit's cleared TID word wakes the joiner), and the scheduling-policy
# calls cycled over every policy.  --verify checks what each stressor saw.
# Three stressors wait for the run's alarm and are left out until the
# alarm call is built: on one CPU the mutex stressor's real-time threads
# can take the SIGALRM meant to end its pause (a thread that unblocks it
# takes the shared signal), the semaphore stressor pauses for it too, and
# the yield stressor's parent polls only the run's flag, never the
# operation count its children stop at.
. /real/lib.sh

stress_ng --futex 2 --futex-ops 4000 --pthread 2 --pthread-ops 400 --schedpolicy 1 --schedpolicy-ops 200 \
    --verify --metrics-brief
finish
