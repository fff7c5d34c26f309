# stress-ng's IPC stressors: System V shared memory, semaphores and
# message queues (through ipc(), as this C library calls them), POSIX
# shared memory in /dev/shm and POSIX message queues in /dev/mqueue, each
# bounded by its operation count.  --verify checks what each stressor saw.
# POSIX shared memory keeps each worker's 32 objects at 1 MiB (the default
# is 8 MiB, which with two workers fills /dev/shm's half of a 512 MiB
# machine and starves the rest: mmap and fork then fail with ENOMEM).
# The POSIX semaphore stressor's main thread sleeps in pause() until the
# run's time is up, whatever its threads count: --timeout ends it (and
# bounds the others, which stop at their counts before: in about 12 s
# under emulation, or end with the time, which is a success too).
. /real/lib.sh

mkdir -p /dev/shm /dev/mqueue /sys
check "mount sysfs" 0 "$(mount -t sysfs sysfs /sys; echo $?)"
check "mount /dev/shm" 0 "$(mount -t tmpfs tmpfs /dev/shm; echo $?)"
check "mount /dev/mqueue" 0 "$(mount -t mqueue mqueue /dev/mqueue; echo $?)"

stress_ng --shm 2 --shm-ops 200 --shm-bytes 1m --shm-sysv 2 --shm-sysv-ops 200 --sem 2 --sem-ops 20000 \
    --sem-sysv 2 --sem-sysv-ops 20000 --msg 2 --msg-ops 20000 --mq 2 --mq-ops 20000 --timeout 15s --verify --metrics-brief

check "System V tables empty afterwards" 3 "$(cat /proc/sysvipc/shm /proc/sysvipc/sem /proc/sysvipc/msg | wc -l)"
umount /dev/mqueue
umount /dev/shm
umount /sys
finish
