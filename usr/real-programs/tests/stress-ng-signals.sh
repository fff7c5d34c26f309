# stress-ng's signal stressors, bounded by operation counts: handlers
# entered and left thousands of times (no SA_RESTORER: the C library
# returns through the vDSO), faults turned into SIGSEGV and SIGFPE, and
# signals sent across processes.  --verify checks what each stressor saw.
. /real/lib.sh

cd /tmp
stress-ng --signal 1 --signal-ops 2000 --sigsegv 1 --sigsegv-ops 2000 --sigfpe 1 --sigfpe-ops 2000 \
    --kill 1 --kill-ops 2000 --verify --metrics-brief > /tmp/stress-ng.out 2>&1
status=$?
cat /tmp/stress-ng.out
check "stress-ng's exit status" 0 $status
check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
check "the run completed" 1 "$(grep -c 'successful run completed' /tmp/stress-ng.out)"
finish
