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
finish
