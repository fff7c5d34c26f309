# trinity on performance events: perf_event_open with the attributes it
# makes up, and ioctl, mmap, read and close on whatever descriptors it
# holds (its pool keeps the event files it got).  First as uid 1000, then
# as root with --dangerous (CPU-wide events, kernel-address breakpoints,
# the paranoid checks passed).  Each run is bounded by -N calls and -C
# children; afterwards the kernel log holds no oops, BUG, warning or hung
# task, no trinity process is left, and perf_event_open still works:
# t_hwbp's breakpoint kinds open, hit and sample as on a fresh boot.
#
# Runs alone in its own boot at four CPUs (real_only=trinity-perf.sh,
# cmake/perf_psw_tests.cmake): among the other scripts it is skipped.
. /real/lib.sh

if ! grep -q 'real_only=trinity-perf.sh' /proc/cmdline; then
    echo "skipped: runs alone in its own boot"
    finish
fi

grep -q ' /sys sysfs ' /proc/mounts || mount -t sysfs sysfs /sys
# trinity's start-up opens sockets; the cache holds the ones it can open
# here (trinity.sh says why the unix domain stays out).
make_cache() {
    : > "$1/trinity.socketcache"
    while read -r family type protocols; do
        for protocol in $protocols; do
            printf "$(printf '\\%03o\\000\\000\\000' $family $type $protocol)" >> "$1/trinity.socketcache"
        done
    done << EOF
2 1 0 6
2 2 0 17 136
EOF
    chmod 600 "$1/trinity.socketcache"
}
# A lawful fallocate of a memfd could fill the machine (trinity.sh).
ulimit -f 16384
children=$(($(nproc) * 2 + 4))
calls="-c perf_event_open -c ioctl -c mmap -c read -c close"

trinity_left() {
    for c in /proc/[0-9]*/comm; do
        read -r name < "$c" 2> /dev/null && case $name in trinity*) echo "${c%/comm}" ;; esac
    done
}
check_after_run() {
    i=0
    while [ -n "$(trinity_left)" ] && [ $i -lt 600 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    for p in $(trinity_left); do
        echo "left: $(cat $p/stat 2> /dev/null) wchan $(cat $p/wchan 2> /dev/null)"
    done
    check "no trinity process is left$1" "" "$(trinity_left)"
    check "no oops, BUG, warning or hung task$1" "" \
        "$(dmesg | grep -E 'BUG|WARNING|Oops|hung task|blocked for more than' | head -20)"
}
# run_trinity DIR OWNER OUT CALLS WHAT COMMAND...: one bounded run in DIR,
# which OWNER owns.
run_trinity() {
    dir=$1 owner=$2 out=$3 n=$4 what=$5
    shift 5
    dmesg -c > /dev/null
    mkdir -p "$dir"
    make_cache "$dir"
    chown -R "$owner" "$dir"
    cd "$dir"
    "$@" -N "$n" -q -C "$children" -s 1 -E PF_UNIX $calls > "$out" 2>&1
    status=$?
    grep -e 'random seed' -e 'Enabled' -e 'Ran ' -e 'Bailing' "$out"
    check "trinity $what: its exit status" 0 $status
    check "trinity $what made its $n calls" 1 \
        "$(awk -v n="$n" '$2 == "Ran" && $3 >= n {k++} END {print k + 0}' "$out")"
    check_after_run " after trinity $what"
    cd /
}

run_trinity /tmp/tp-user 1000:1000 /tmp/trinity-perf-user.out 6000 "as uid 1000" \
    setpriv --reuid=1000 --regid=1000 --clear-groups trinity
run_trinity /tmp/tp-root 0:0 /tmp/trinity-perf-root.out 6000 "as root" trinity --dangerous

# The open still works, on every kind of breakpoint.
check_status "perf_event_open after the runs" 0 /bin/t_hwbp kinds_hit
check_status "the refusals after the runs" 0 /bin/t_hwbp refusals
finish
