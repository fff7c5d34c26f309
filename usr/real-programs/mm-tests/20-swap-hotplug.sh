# tmpfs data under swap pressure while CPUs go off and on line: two
# checkers (h_tmpfs_check) keep files in a tmpfs, reading every page back
# and writing it again round after round, while stress-ng's swap and vm
# stressors push memory out to p2 and to swap files of their own (which
# they switch on and off), and, with more than one CPU, CPUs 1 to the last
# go offline and come back in a loop.  No write or read may fail (a page
# that came back from swap unreadable gives -EIO) and every page must come
# back as last written; the stressors pass, every CPU ends online and the
# log holds no complaint.
#
# "swap_hotplug_rounds=N" on the kernel's command line makes the checkers
# run N rounds (3 by default: the short form of real.mm); run alone
# (real_only=20-swap-hotplug.sh), a few hundred make a run of minutes.
. /real/lib.sh
. /real/tbfs-lib.sh

rounds=3
for word in $(cat /proc/cmdline); do
    case $word in
    swap_hotplug_rounds=*) rounds=${word#swap_hotplug_rounds=} ;;
    esac
done
n=$(nproc)
last=$((n - 1))
cpu=/sys/devices/system/cpu

check_status "mkswap p2" 0 mkswap /dev/tbd0p2
check_status "swapon p2" 0 swapon /dev/tbd0p2
mount_p1
mkdir -p /tmp/chk
check_status "mount the checkers' tmpfs" 0 mount -t tmpfs -o size=80m tmpfs /tmp/chk
mkdir /tmp/chk/a /tmp/chk/b
free
rm -f /tmp/stop /tmp/hotplug.* /tmp/stressors.*
before=$(grep -E '^(pswpin|pswpout) ' /proc/vmstat | tr '\n' ' ')

# The CPUs: each cycle takes 1..last down in rising order and brings them
# up in an order that turns with the cycle.
if [ "$n" -gt 1 ]; then
    sh -c '
        c=0 bad=0
        while [ ! -e /tmp/stop ]; do
            i=1
            while [ $i -le '$last' ]; do
                echo 0 > '$cpu'/cpu$i/online || bad=$((bad + 1))
                i=$((i + 1))
            done
            k=0
            while [ $k -lt '$last' ]; do
                i=$(( (c + k) % '$last' + 1 ))
                echo 1 > '$cpu'/cpu$i/online || bad=$((bad + 1))
                k=$((k + 1))
            done
            c=$((c + 1))
            echo "$c $bad" > /tmp/hotplug.count
        done' &
    hotplug=$!
fi

# The pressure: short stress-ng runs, one after another until the checkers
# are done; each must pass.
sh -c '
    runs=0 bad=0
    while [ ! -e /tmp/stop ]; do
        cd /mnt
        stress-ng --swap 1 --vm 1 --vm-bytes 60% --timeout 10s --verify --metrics-brief > /tmp/stressors.out 2>&1
        status=$?
        cd /
        runs=$((runs + 1))
        if [ $status -ne 0 ] || grep -q -i -e fail -e segfault -e unexpected /tmp/stressors.out; then
            bad=$((bad + 1))
            cat /tmp/stressors.out >> /tmp/stressors.failed
        fi
        echo "$runs $bad" > /tmp/stressors.count
    done' &
stressors=$!

# Write-back, as often as a busy system's: whatever a file's cache still
# owes the disk goes now, swap files' included.
sh -c 'while [ ! -e /tmp/stop ]; do sync; sleep 0.2; done' &
syncer=$!

# The checkers are the last the OOM killer may take: a kill would end the
# check, not show lost data.
checker() { sh -c 'echo -1000 > /proc/self/oom_score_adj; exec h_tmpfs_check "$@"' checker "$@"; }
started=$(cut -d. -f1 /proc/uptime)
checker /tmp/chk/a 4 2048 "$rounds" > /tmp/chk-a.out 2>&1 &
a=$!
checker /tmp/chk/b 4 2048 "$rounds" > /tmp/chk-b.out 2>&1 &
b=$!
wait $a
a_status=$?
wait $b
b_status=$?
echo "the checkers took $(($(cut -d. -f1 /proc/uptime) - started)) s"
touch /tmp/stop
wait $stressors $syncer
[ -n "$hotplug" ] && wait $hotplug

cat /tmp/chk-a.out /tmp/chk-b.out
free
echo "swap traffic: before $before, after $(grep -E '^(pswpin|pswpout) ' /proc/vmstat | tr '\n' ' ')"
check "checker a: no failed transfer, every page as written" 0 $a_status
check "checker b: no failed transfer, every page as written" 0 $b_status
read -r runs bad < /tmp/stressors.count
echo "stress-ng runs: $runs, the last:"
cat /tmp/stressors.out
[ -e /tmp/stressors.failed ] && cat /tmp/stressors.failed
check "every stress-ng run passed" 0 "$bad"
if [ -n "$hotplug" ]; then
    read -r cycles bad < /tmp/hotplug.count
    echo "hotplug cycles: $cycles"
    check "every offline and online write succeeded" 0 "$bad"
    check "the online CPUs" "0-$last" "$(cat $cpu/online)"
fi

log=$(dmesg)
check "no swap read or write error" 0 "$(echo "$log" | grep -c -e 'Read-error on swap' -e 'Write-error on swap')"
check "no CPU failed to die or start" 0 "$(echo "$log" | grep -c -e "didn't die" -e 'Not responding' -e 'Stuck ??')"
kills=$(echo "$log" | grep -c 'Out of memory: Kill process')
check "each OOM kill logged whole" "$kills" "$(echo "$log" | grep -c 'Killed process [0-9]* (.*) total-vm:')"

check_status "unmount the checkers' tmpfs" 0 umount /tmp/chk
check_status "swapoff p2" 0 swapoff /dev/tbd0p2
check "no swap in use" "" "$(awk 'NR > 1' /proc/swaps)"
rm -rf /mnt/* 2>/dev/null
unmount_p1
finish
