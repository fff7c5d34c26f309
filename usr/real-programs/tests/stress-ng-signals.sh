# stress-ng's signal stressors, bounded by operation counts: handlers
# entered and left thousands of times (no SA_RESTORER: the C library
# returns through the vDSO), faults turned into SIGSEGV and SIGFPE, and
# signals sent across processes.  --verify checks what each stressor saw.
. /real/lib.sh

stress_ng --signal 1 --signal-ops 2000 --sigsegv 1 --sigsegv-ops 2000 --sigfpe 1 --sigfpe-ops 2000 \
    --kill 1 --kill-ops 2000 --verify --metrics-brief
finish
