# stress-ng's signal stressors, bounded by operation counts: handlers
# entered and left thousands of times (no SA_RESTORER: the C library
# returns through the vDSO), faults turned into SIGSEGV and SIGFPE, and
# signals sent across processes.  --verify checks what each stressor saw.
. /real/lib.sh

stress_ng --signal 1 --signal-ops 2000 --sigsegv 1 --sigsegv-ops 2000 --sigfpe 1 --sigfpe-ops 2000 \
    --kill 1 --kill-ops 2000 --verify --metrics-brief

# SIGIO from a pipe whose read end has an owner and O_ASYNC: the handler
# reads until a read would block, and those reads are the operations.  A
# non-blocking read still waits while the writer sleeps in the kernel for
# room, so one signal may start a long run of reads: few signals a second,
# but reads by the thousand.  The stressor turns O_ASYNC on only after it
# has forked its writer; a writer that fills the pipe first leaves it in
# pselect for good, waiting for a SIGIO that nothing is due to send (data
# already there when O_ASYNC goes on raises none), and the count stays 0.
# A busy host makes that happen about once in ten runs, on any kernel.  As
# real-time tasks of one priority on one CPU, the writer can only start
# once the reader sleeps, so it never comes first.  Only a time limit ends
# this stressor: an operation count stops its writer, and the handler then
# reads the pipe's end of file (which never blocks) until the time is up.
stress_ng --sigio 1 --taskset 0 --sched fifo --sched-prio 10 --timeout 10s --verify --metrics-brief
check_counted sigio
finish
