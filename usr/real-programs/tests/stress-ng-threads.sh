# stress-ng's thread stressors on the C library's threads, bounded by
# operation counts: futex waits and wakes, thread creation and joins
# (the exit's cleared TID word wakes the joiner) and PI mutexes handed
# between threads.  --verify checks what each stressor saw.
. /real/lib.sh

stress_ng --futex 2 --futex-ops 4000 --pthread 2 --pthread-ops 400 --mutex 2 --mutex-ops 4000 \
    --verify --metrics-brief
finish
