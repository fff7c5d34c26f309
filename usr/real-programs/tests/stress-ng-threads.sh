# stress-ng's thread stressors on the C library's threads, bounded by
# operation counts: futex waits and wakes, thread creation and joins
# (the exit's cleared TID word wakes the joiner) and PI mutexes handed
# between threads.  --verify checks what each stressor saw.
. /real/lib.sh

cd /tmp
stress-ng --futex 2 --futex-ops 4000 --pthread 2 --pthread-ops 400 --mutex 2 --mutex-ops 4000 \
    --verify --metrics-brief > /tmp/stress-ng.out 2>&1
status=$?
cat /tmp/stress-ng.out
check "stress-ng's exit status" 0 $status
check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
check "the run completed" 1 "$(grep -c 'successful run completed' /tmp/stress-ng.out)"
finish
