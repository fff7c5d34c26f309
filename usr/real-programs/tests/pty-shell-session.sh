# busybox's interactive shell on a pseudo-terminal slave, typed into from
# the master by t_pty: a background job and its listing, a foreground job
# stopped with ^Z and brought back with fg, ^C, and the shell's exit.  The
# archive has no /dev/ptmx of its own: it is made here, and t_pty mounts
# the initial devpts instance on /dev/pts.
. /real/lib.sh

[ -e /dev/ptmx ] || mknod -m 666 /dev/ptmx c 5 2
mkdir -p /dev/pts
/bin/t_pty session
check "the shell session over a pseudo-terminal" 0 $?
check "no pair is left" 0 "$(cat /proc/sys/kernel/pty/nr)"

# stress-ng's pty stressor: pairs opened, set up and closed by two workers
# at once, with its own checks of what comes back.  Each of its operations
# opens up to --pty-max pairs (all 4096 the limit allows when not told);
# a pair costs about a millisecond under emulation.
stress_ng --pty 2 --pty-ops 400 --pty-max 16 --verify
check "no pair is left after stress-ng" 0 "$(cat /proc/sys/kernel/pty/nr)"
finish
