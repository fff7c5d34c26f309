# The stressors of the scripts that the four-CPU boot leaves out, on a
# machine with several CPUs: one run of stress-ng per row of the table
# below, each row a script's stressors with its instance counts and
# operation bounds, all bounded by a short --timeout as well.  (The
# four-CPU boot runs the other stressors' scripts whole, see
# cmake/real-programs.cmake; sigio runs pinned to one CPU, and af-alg
# skips itself, on any number.)  Each run must exit with 0, pass --verify,
# complete, and count operations for every stressor of its row; the
# kernel log must gain no warning or BUG over the whole table.
#
# The table runs in a boot of its own (real_only=stress-ng-smp-all.sh on
# four CPUs, see cmake/real-programs.cmake); among the other scripts it is
# skipped, since each of its rows already runs there in its own script.
. /real/lib.sh

if [ "$(nproc)" -lt 2 ] || ! grep -q 'real_only=stress-ng-smp-all.sh' /proc/cmdline; then
    echo "skipped: runs alone, on more than one CPU"
    finish
fi

mkdir -p /sys /dev/pts
[ -d /sys/devices ] || mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /dev/mqueue
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t mqueue mqueue /dev/mqueue

warnings() { dmesg | grep -c -e 'WARNING:' -e 'BUG:'; }
before=$(warnings)

# One row a line: the stressors' options.  The mutex stressor counts no
# operations of its own bound (see stress-ng-threads.sh); pipeherd's count
# is its own process's luck in winning the token back within a second
# (see stress-ng-smp-wakeups.sh), so it is not judged either.
#
# A row's own --timeout comes after the common one and replaces it.  The
# pty row is bounded by its operations alone, well within its time:
# stress-ng ends a run that outlasts its time with a signal to the
# stressors, and a tcdrain that signal meets ends with EINTR whatever the
# handler's SA_RESTART says (the terminal layer's choice, see t_pty
# drain_under_signals), which the pty stressor reports as a failure.  Each
# operation opens, sets and closes 16 pairs: 400 of them took some 120
# seconds on a loaded host, far past 4, so that the signal came in the
# middle of the work, and a busy host's preemption between a tcdrain's
# entry and its signal check made the race a real one.  40 stay well
# within 300 seconds however busy the host.
rows="--pty 2 --pty-ops 40 --pty-max 16 --timeout 300s
--dev 1 --dev-ops 200
--epoll 1 --epoll-ops 2000
--eventfd 2 --eventfd-ops 400 --sigfd 2 --sigfd-ops 400 --timerfd 2 --timerfd-ops 400
--inotify 1 --inotify-ops 100 --fanotify 1 --fanotify-ops 200 --dnotify 1 --dnotify-ops 100
--flock 2 --flock-ops 400 --lockf 2 --lockf-ops 400 --lockofd 2 --lockofd-ops 400 --locka 2 --locka-ops 400
--fcntl 2 --fcntl-ops 400 --lease 1 --lease-ops 200 --aio 1 --aio-ops 200 --aiol 1 --aiol-ops 200
--shm 2 --shm-ops 200 --shm-bytes 1m --shm-sysv 2 --shm-sysv-ops 200
--sem 2 --sem-ops 20000 --sem-sysv 2 --sem-sysv-ops 20000 --msg 2 --msg-ops 20000 --mq 2 --mq-ops 20000
--signal 1 --signal-ops 2000 --sigsegv 1 --sigsegv-ops 2000 --sigfpe 1 --sigfpe-ops 2000 --kill 1 --kill-ops 2000
--futex 2 --futex-ops 4000 --pthread 2 --pthread-ops 400 --schedpolicy 1 --schedpolicy-ops 200
--mutex 2 --yield 2 --yield-ops 2000
--timer 1 --timer-freq 1000 --timer-ops 1000 --itimer 1 --itimer-freq 1000 --itimer-ops 1000 --alarm 1 --alarm-ops 400
--hrtimers 1 --hrtimers-ops 4000 --nanosleep 1 --nanosleep-ops 200 --sleep 1 --sleep-ops 100
--clock 1 --clock-ops 200 --rlimit 1 --rlimit-ops 100
--cyclic 1 --cyclic-policy fifo --cyclic-ops 50
--ptrace 1 --ptrace-ops 2000 --sigtrap 1 --sigtrap-ops 2000 --ioport 1 --ioport-ops 2000
--netlink-proc 1 --netlink-proc-ops 200 --netlink-task 1 --netlink-task-ops 200
--pipeherd 1 --pipeherd-yield --taskset 0"

echo "$rows" | while read -r row; do
    echo "== stress-ng $row"
    # shellcheck disable=SC2086
    stress_ng --timeout 4s $row --verify --metrics-brief
    for s in $(echo "$row" | tr ' ' '\n' | grep -e '^--[a-z-]*$' | grep -v -e '-ops$' -e '-max$' -e '-bytes$' \
            -e '-freq$' -e '-policy$' -e '-yield$' -e '^--taskset$' -e '^--timeout$' -e '^--pipeherd$' | sed 's/^--//'); do
        ops=$(awk -v s=$s '$2 == "metrc:" && $4 == s && $5 ~ /^[0-9]+$/ { print $5; exit }' /tmp/stress-ng.out)
        check "$s counted operations" yes "$([ "${ops:-0}" -gt 0 ] && echo yes || echo "no ('${ops}')")"
    done
    [ $failed = 0 ] || echo 1 > /tmp/smp-all.failed
done
[ -e /tmp/smp-all.failed ] && failed=1

# sysfs: the end of its run kills a reader between two files (see
# stress-ng-devices.sh); that one line is not a failure.
stress-ng --sysfs 1 --sysfs-ops 200 --timeout 4s --verify --metrics-brief > /tmp/stress-ng.out 2>&1
cat /tmp/stress-ng.out
check "sysfs counted operations" 1 "$(grep -cE 'metrc: .* sysfs +[1-9][0-9]* ' /tmp/stress-ng.out)"
check "no sysfs failure but the end-of-run kill" "" \
    "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' -e 'killed' /tmp/stress-ng.out |
        grep -v -e "sysfs: killed by signal 9 'SIGKILL' exercising ''" \
            -e 'process \[[0-9]*\] (sysfs) terminated with an error, exit status=2 (stressor failed)' \
            -e 'unsuccessful run completed')"

check "System V tables empty afterwards" 3 "$(cat /proc/sysvipc/shm /proc/sysvipc/sem /proc/sysvipc/msg | wc -l)"
check "no pty pair left" 0 "$(cat /proc/sys/kernel/pty/nr)"
check "warnings in the kernel log" "$before" "$(warnings)"
[ "$before" = "$(warnings)" ] || dmesg | grep -A 20 -e 'WARNING:' -e 'BUG:' | head -80

umount /dev/mqueue
umount /dev/shm
umount /dev/pts
umount /dev
finish
