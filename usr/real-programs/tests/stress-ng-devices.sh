# stress-ng's stressors of pseudo-terminals, sysfs and device nodes, on the
# kernel's own /sys, devtmpfs and devpts: pty pairs opened through
# /dev/ptmx and driven both ways, every readable /sys file read, and the
# device nodes of /dev opened and asked about.  --verify checks what each
# stressor saw.  The mounts go again at the end, so the later scripts see
# the archive's /dev.
. /real/lib.sh

mkdir -p /sys /dev/pts
check "mount sysfs" 0 "$(mount -t sysfs sysfs /sys; echo $?)"
check "mount devtmpfs" 0 "$(mount -t devtmpfs devtmpfs /dev; echo $?)"
mkdir -p /dev/pts
check "mount devpts" 0 "$(mount -t devpts devpts /dev/pts; echo $?)"

# Each pty operation opens as many pairs as --pty-max allows (by default
# every pair the system has, about 2048 a worker, some 1 ms each under
# emulation); 16 pairs and 500 operations take some ten seconds.
stress_ng --pty 2 --pty-ops 500 --pty-max 16 --verify --metrics-brief

# This stress-ng's device stressor counts its operations in its main
# thread, but its four helper threads leave only when the run's time is
# up: an operation count alone never ends it, on any kernel.  The time
# limit ends the helpers, usually well after the count is reached; a busy
# host may leave fewer in that time, so only some work is asked for.
stress_ng --dev 1 --dev-ops 200 --timeout 30s --verify --metrics-brief
check "device operations done" 1 "$(grep -cE 'metrc: .* dev +([1-9][0-9]+) ' /tmp/stress-ng.out)"

# The sysfs stressor's worker ends by sending SIGKILL (pthread_kill) to
# each of its four reader threads still running when its walk of /sys is
# over, and so ends itself.  When the run's time is up stress-ng takes
# that as the end of the run; when an operation count ends the walk, the
# readers are still inside an access (each one forks a reader and waits
# for it), and the kill counts as a failure, on any kernel.  The time limit
# ends this run, which must then be a success that read some files.
stress_ng --sysfs 1 --timeout 10s --verify --metrics-brief
check_counted sysfs

umount /dev/pts
umount /dev
umount /sys
finish
