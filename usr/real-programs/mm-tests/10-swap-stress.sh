# Memory pressure with swap on p2: stress-ng's memory stressors, with
# --verify, in a tbfs mount of p1 (the swap stressor makes its own swap
# file there).  An OOM kill, if one comes, must be logged with its two
# lines, and stress-ng restarts the worker.  Afterwards swapoff brings
# every page back.
. /real/lib.sh
. /real/tbfs-lib.sh

check_status "mkswap p2" 0 mkswap /dev/tbd0p2
check_status "swapon p2" 0 swapon /dev/tbd0p2
cat /proc/swaps
check "p2 in /proc/swaps" 1 "$(grep -c '^/dev/tbd0p2 ' /proc/swaps)"
free

mount_p1
# The madvise stressor runs beside the others as nobody.  As root it also
# poisons pages of its own private mappings (MADV_HWPOISON), and then it
# kills itself at times, rightly: its main thread installs the SIGBUS
# handler, but each worker thread sets its mask to SIGBUS alone
# (rt_sigprocmask SIG_SETMASK [BUS]) before it walks the mappings, and a
# worker may read a page the stressor has poisoned.  That read
# faults on the poison entry; the SIGBUS (BUS_MCEERR_AR) cannot wait in a
# thread that blocks it, so it is forced, the action falls back to the
# default and the whole process dies of signal 7 (the madv tests hold the
# kernel to this).  Logged on each SIGBUS fault, every death was such a
# read, from the same library instruction; the stress only changes the
# timing (with --madvise 1 it died in none of 13 runs of this mix, with
# --madvise 4 in 2 of 3).  Its rounds are where the run's time goes (see
# cmake/real_mm_tests.cmake): 60 of them take every kind of advice
# against the other stressors' pressure many times over.
mkdir /mnt/madvise
chown 65534:65534 /mnt/madvise
busybox su -s /bin/sh -c 'cd /mnt/madvise && exec stress-ng --madvise 1 --madvise-ops 60 --verify --metrics-brief' \
    nobody > /tmp/madvise.out 2>&1 &
madvise_pid=$!
# The mmap stressor maps 256 MiB by default, at times locked (all of it
# then stays in RAM, and the kernel has 128 MiB): 16 MiB each.  Under
# this pressure each of its rounds costs more than a second (most of the
# one-CPU run's time): 30 rounds touch, swap and verify some 500 MiB.
stress_mnt --vm 2 --vm-bytes 90% --vm-ops 200 --bigheap 1 --bigheap-ops 200 --brk 1 --brk-ops 2000 \
    --mmap 1 --mmap-ops 30 --mmap-bytes 16M --swap 1 --swap-ops 100 --mlock 1 --mlock-ops 200
wait $madvise_pid
madvise_status=$?
cat /tmp/madvise.out
check "madvise stress-ng's exit status" 0 $madvise_status
check "no madvise stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/madvise.out)"
check "madvise ran" 1 "$(grep -cE 'metrc: .* madvise +[1-9][0-9]* ' /tmp/madvise.out)"
free
cat /proc/swaps
grep -E '^(pswpin|pswpout|oom_kill) ' /proc/vmstat

# Every OOM kill names its victim in both lines.
kills=$(dmesg | grep -c 'Out of memory: Kill process')
check "each OOM kill logged whole" "$kills" "$(dmesg | grep -c 'Killed process [0-9]* (.*) total-vm:')"

check_status "swapoff p2" 0 swapoff /dev/tbd0p2
check "no swap in use" "" "$(awk 'NR > 1' /proc/swaps)"
check "SwapTotal back to 0" 0 "$(awk '$1 == "SwapTotal:" { print $2 }' /proc/meminfo)"
rm -rf /mnt/* 2>/dev/null
unmount_p1
finish
