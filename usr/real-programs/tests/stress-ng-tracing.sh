# stress-ng's tracing, trap and port stressors, each bounded by its
# operation count: a traced child stopped at every system call, SIGTRAP
# from a breakpoint instruction, and I/O port 0x80 after ioperm.
# --verify checks what each stressor saw.
. /real/lib.sh

stress_ng --ptrace 1 --ptrace-ops 2000 --sigtrap 1 --sigtrap-ops 2000 --ioport 1 --ioport-ops 2000 \
    --timeout 60s --verify --metrics-brief
finish
