# Pseudo-terminals with real programs.  busybox's interactive shell on a
# slave, typed into from the master by t_pty: a background job and its
# listing, a foreground job stopped with ^Z and brought back with fg, ^C,
# and the shell's exit; busybox's mount of devpts; stress-ng's pty
# stressor.  The archive has no /dev/ptmx of its own: it is made here, and
# t_pty mounts the initial devpts instance on /dev/pts.
. /real/lib.sh

[ -e /dev/ptmx ] || mknod -m 666 /dev/ptmx c 5 2
mkdir -p /dev/pts
/bin/t_pty session
check "the shell session over a pseudo-terminal" 0 $?
check "no pair is left" 0 "$(cat /proc/sys/kernel/pty/nr)"

# busybox's mount of a private instance: its own ptmx, numbered from 0
# while the initial instance holds nothing; a bad option is refused with
# the filesystem's own message.
mkdir -p /tmp/pts2
check "mount of a private instance" 0 "$(mount -t devpts -o newinstance,ptmxmode=0666 devpts /tmp/pts2; echo $?)"
check "its options" "devpts /tmp/pts2 devpts rw,relatime,mode=600,ptmxmode=666 0 0" "$(grep /tmp/pts2 /proc/mounts)"
check "its ptmx" "crw-rw-rw- 5,2" "$(ls -l /tmp/pts2/ptmx | awk '{print $1, $5 $6}')"
umount /tmp/pts2
check "a bogus option is refused" 1 "$(mount -t devpts -o bogus devpts /tmp/pts2 2>&1 | grep -c 'Invalid argument')"
check "and said so" 1 "$(dmesg | grep -c 'devpts: called with bogus options')"

# stress-ng's pty stressor: pairs opened, set up and closed by two workers
# at once, with its own checks of what comes back.  Each of its operations
# opens up to --pty-max pairs (all 4096 the limit allows when not told);
# a pair costs about a millisecond under emulation.
stress_ng --pty 2 --pty-ops 400 --pty-max 16 --verify
check "no pair is left after stress-ng" 0 "$(cat /proc/sys/kernel/pty/nr)"
finish
