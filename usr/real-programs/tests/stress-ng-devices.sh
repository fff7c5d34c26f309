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
# emulation); 16 keeps 2000 operations within minutes.
stress_ng --pty 2 --pty-ops 2000 --pty-max 16 --sysfs 1 --sysfs-ops 200 --dev 1 --dev-ops 200 --verify --metrics-brief

umount /dev/pts
umount /dev
umount /sys
finish
