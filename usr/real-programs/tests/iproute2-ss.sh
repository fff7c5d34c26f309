# iproute2's ss -tan: a busybox nc listening on the IPv6 wildcard, and an
# idle connection over ::1 to another (its server end a cat), as ss lists
# them (ss's output is shown whole, for the record).  nc ends once its
# input does, so both take theirs from a sleep.  In a network namespace of
# its own: the scripts after it find lo as the boot left it.
[ -n "$SS_NETNS" ] || SS_NETNS=1 exec /usr/bin/unshare -n /bin/dash "$0"
. /real/lib.sh
/bin/ip link set lo up
# tcp6_has PATTERN: until a line of /proc/net/tcp6 matches (two minutes
# of the machine's time at most).  Ports 5005 and 5006 are 138D and 138E.
tcp6_has() {
    i=0
    until grep -q "$1" /proc/net/tcp6; do
        i=$((i+1)); [ $i -lt 1200 ] || return 1; sleep 0.1
    done
}
idle() { sleep 1000 & echo $! >>/tmp/ss.sleeps; wait; }
any=00000000000000000000000000000000
idle | nc -l -p 5005 >/dev/null &
l=$!
idle | nc -l -p 5006 -e /bin/cat &
e=$!
check "nc listens on [::]:5005 and [::]:5006" 0 \
    "$(tcp6_has " $any:138D $any:0000 0A " && tcp6_has " $any:138E $any:0000 0A "; echo $?)"
idle | nc ::1 5006 >/dev/null &
c=$!
check "the connection is up" 0 "$(tcp6_has ":138E [0-9A-F]*:[0-9A-F]* 01 "; echo $?)"
out=$(ss -tan 2>&1)
check "ss -tan exits 0" 0 "$?"
echo "$out"
check "ss -tan: its header" 1 "$(echo "$out" | grep -c '^State *Recv-Q *Send-Q *Local Address:Port *Peer Address:Port')"
check "ss -tan: the listener" 1 "$(echo "$out" | grep -Ec '^LISTEN +0 +[0-9]+ +(\*|\[::\]):5005 +(\*|\[::\]):\* *$')"
check "ss -tan: both ends of the connection" 2 \
    "$(echo "$out" | grep -Ec '^ESTAB +0 +0 +\[::1\]:[0-9]+ +\[::1\]:[0-9]+ *$')"
kill $(cat /tmp/ss.sleeps) 2>/dev/null
kill $l $e $c 2>/dev/null
wait
finish
