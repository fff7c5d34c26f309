# trinity, the distribution's system-call fuzzer, as nobody: 20,000 calls
# from its children with every kind of descriptor it makes (sockets,
# pipes, epoll, eventfd, timerfd, inotify, memfd, System V shared memory,
# files of /dev, /proc and /sys, which is mounted for it).  Then the
# kernel log holds no oops, BUG, warning or hung task, and no trinity
# process is left behind.  Then the same for 4,000 calls of the key calls
# alone, as uid 1000.
#
# Its sockets come from a socket cache written here: the families, types
# and protocols trinity's own start-up opens as nobody on this system,
# save the unix domain.  For a unix-domain socket trinity-main faults in
# its own option generator (SIGSEGV at address 0x11, always the same
# instruction) before it makes the call, so no answer of the kernel's
# plays a part: strace shows it happen right after socket() when every
# setsockopt before it was made to succeed, and whatever error those calls
# were given.  Without a cache its start-up also opens sockets of random
# families, a unix one among them now and then, even with -E PF_UNIX.
#
# Runs alone in its own boot (real_only=trinity.sh, cmake/real_trinity_tests.cmake):
# among the other scripts it is skipped.
. /real/lib.sh

if ! grep -q 'real_only=trinity.sh' /proc/cmdline; then
    echo "skipped: runs alone in its own boot"
    finish
fi

grep -q ' /sys sysfs ' /proc/mounts || mount -t sysfs sysfs /sys
mkdir -p /tmp/trinity
chown nobody:nogroup /tmp/trinity
cd /tmp/trinity
# The cache's records: family, type and protocol as three 32-bit words,
# least significant byte first.
: > trinity.socketcache
while read -r family type protocols; do
    for protocol in $protocols; do
        printf "$(printf '\\%03o\\000\\000\\000' $family $type $protocol)" >> trinity.socketcache
    done
done << EOF
2 1 0 6
2 2 0 17 136
16 2 0 2 10 15 16
16 3 0 2 10 15 16
EOF
sockets=$(($(wc -c < trinity.socketcache) / 12))
chown nobody:nogroup trinity.socketcache
chmod 600 trinity.socketcache
dmesg -c > /dev/null
# The files trinity makes have no size limit of their own: memfds live on
# the kernel's internal tmpfs, which has none.  One fallocate of a few
# hundred megabytes is a lawful call that leaves the machine's memory in
# that file; from then on no fork passes the memory-commit check, and
# trinity's main process retries its fork forever.  A file size limit
# (8 MiB, in dash's 512-byte blocks) bounds every file, memfds too;
# fallocate, ftruncate and write past it fail with EFBIG and SIGXFSZ.
ulimit -f 16384
check "the file size limit" 8388608 "$(awk '/^Max file size/ {print $4}' /proc/self/limits)"
# A child often waits in a call with SIGALRM blocked (a random mask it set
# itself) until trinity's main process gives up on it and kills it: with
# a child or two per CPU the machine spent most of the run idle, with ten
# more the others go on meanwhile (20,000 calls in 25 s at one CPU, not
# 150).
children=$(($(nproc) * 2 + 10))
setpriv --reuid=65534 --regid=65534 --clear-groups \
    trinity -N 20000 -q -C "$children" -s 1 -E PF_UNIX > /tmp/trinity.out 2>&1
status=$?
grep -e 'random seed' -e 'Enabled' -e 'Ran ' -e 'Bailing' /tmp/trinity.out
check "trinity's exit status" 0 $status
check "its sockets came from the cache" 1 \
    "$(grep -c "\\] $sockets sockets created based on info from socket cachefile" /tmp/trinity.out)"
check "trinity made its 20,000 calls" 1 \
    "$(awk '$2 == "Ran" && $3 >= 20000 {n++} END {print n + 0}' /tmp/trinity.out)"

# Trinity's own processes, by the names it gives them.
trinity_left() {
    for c in /proc/[0-9]*/comm; do
        read -r name < "$c" 2> /dev/null && case $name in trinity*) echo "${c%/comm}" ;; esac
    done
}
# A child that was told to stop may still be on its way out: give it a
# minute, then describe what is left, and read the log.  $1 follows the
# checks' names.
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
check_after_run ""

# The key calls alone, as uid 1000: add_key, request_key and keyctl with
# every argument trinity makes up (a request it constructs starts
# /sbin/request-key, which finds nothing to do for its descriptions).
dmesg -c > /dev/null
mkdir -p /tmp/trinity-keys
# Its start-up opens sockets as before: from the same cache.
cp /tmp/trinity/trinity.socketcache /tmp/trinity-keys/
chown -R 1000:1000 /tmp/trinity-keys
cd /tmp/trinity-keys
setpriv --reuid=1000 --regid=1000 --clear-groups \
    trinity -N 4000 -q -C "$children" -s 1 -E PF_UNIX -c add_key -c request_key -c keyctl \
    > /tmp/trinity-keys.out 2>&1
status=$?
grep -e 'random seed' -e 'Enabled' -e 'Ran ' -e 'Bailing' /tmp/trinity-keys.out
check "trinity on the key calls: its exit status" 0 $status
check "it made its 4,000 calls" 1 \
    "$(awk '$2 == "Ran" && $3 >= 4000 {n++} END {print n + 0}' /tmp/trinity-keys.out)"
check_after_run " after the key calls"
finish
