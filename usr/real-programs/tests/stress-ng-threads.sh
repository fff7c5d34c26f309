# stress-ng's thread stressors on the C library's threads, bounded by
# operation counts: futex waits and wakes, thread creation and joins (the
# exit's cleared TID word wakes the joiner), and the scheduling-policy
# calls cycled over every policy, each also bounded by --timeout (the run's
# interval timer).  --verify checks what each stressor saw.
# Three stressors end on the run's alarm rather than on their operation
# counts: the mutex stressor's real-time threads can take the SIGALRM
# meant to end its pause (a thread that unblocks it takes the shared
# signal), the semaphore stressor pauses for it too, and the yield
# stressor's parent polls only the run's flag, never the count its
# children stop at.  They run second, bounded by --timeout as well.
# The mutex stressor gets no count at all: its first thread turns
# real-time and, on a busy machine, can do every operation on the CPU of
# the thread creating the others before that one runs again; stress-ng
# then reports that it could create no threads.
. /real/lib.sh

stress_ng --futex 2 --futex-ops 4000 --pthread 2 --pthread-ops 400 --schedpolicy 1 --schedpolicy-ops 200 --timeout 10s \
    --verify --metrics-brief
stress_ng --mutex 2 --sem 2 --sem-ops 400 --yield 2 --yield-ops 2000 --timeout 10s \
    --verify --metrics-brief
finish
