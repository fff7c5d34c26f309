# stress-ng's epoll stressor over TCP on 127.0.0.1: a server waiting in
# epoll and clients that connect, write and close, some thousands of
# connections in four seconds.  Once it has ended and the protocol has let
# its closed connections go, what they held is free again: MemFree comes
# back to within a few MiB of where it started, and the TCP line of
# /proc/net/sockstat (sockets, orphans, TIME-WAIT socks, the memory pool)
# is as it was.  The wait is bounded by the protocol's own timers: a
# closed connection's TIME-WAIT sock lives 60 s and the death row reaps
# it within one more cell of its wheel (60 s / 8); 70 s covers both.
. /real/lib.sh

slack_kb=4096
limit=70

mem_free() { awk '/^MemFree:/ { print $2 }' /proc/meminfo; }
tcp_line() { grep '^TCP:' /proc/net/sockstat; }
uptime_s() { read -r _up _idle < /proc/uptime; echo "${_up%%.*}"; }

check "mount sysfs" 0 "$(mount -t sysfs sysfs /sys; echo $?)"
check "lo up" 0 "$(ip link set lo up; echo $?)"

start_free=$(mem_free)
start_tcp=$(tcp_line)
echo "before: MemFree $start_free kB; $start_tcp"

stress_ng --epoll 1 --epoll-domain ipv4 --timeout 4s --metrics-brief

end=$(uptime_s)
echo "at the end: MemFree $(mem_free) kB; $(tcp_line)"
while :; do
    free=$(mem_free)
    tcp=$(tcp_line)
    waited=$(($(uptime_s) - end))
    [ $((free + slack_kb)) -ge "$start_free" ] && [ "$tcp" = "$start_tcp" ] && break
    [ "$waited" -ge "$limit" ] && break
    sleep 1
done
echo "after ${waited} s: MemFree $free kB; $tcp"
check "MemFree within $slack_kb kB of its start ($start_free kB) by ${limit} s after the run" yes \
    "$([ $((free + slack_kb)) -ge "$start_free" ] && echo yes || echo "no: $free kB")"
check "the TCP sockets and pool as before by ${limit} s after the run" "$start_tcp" "$tcp"

ip link set lo down
umount /sys
finish
