# The loopback device as busybox sees it: listed in /proc/net/dev with
# zero counters and in /sys/class/net, the net.core sysctls readable and
# checked, the namespace link in /proc/self/ns/net, and ifconfig listing
# it through an IPv4 datagram socket.
. /real/lib.sh

mounted_sys=
if [ ! -e /sys/class ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi

check "/proc/net/dev header" "Inter-|   Receive                                                |  Transmit" \
    "$(head -n 1 /proc/net/dev)"
check "lo with zero counters" "lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0" \
    "$(grep '^ *lo:' /proc/net/dev | awk '{ $1 = $1; print }')"
check "/sys/class/net" "lo" "$(ls /sys/class/net)"
check "somaxconn" "net.core.somaxconn = 128" "$(sysctl net.core.somaxconn)"
sysctl -w net.core.wmem_max=0 >/dev/null 2>&1
check "wmem_max 0 refused" "refused" "$([ $? -ne 0 ] && echo refused || echo taken)"
check "wmem_max kept" "yes" "$([ "$(sysctl -n net.core.wmem_max)" -gt 0 ] && echo yes || echo no)"
check "/proc/self/ns/net" "yes" \
    "$(ls -l /proc/self/ns/net | grep -q 'net -> net:\[[0-9]*\]' && echo yes || echo no)"

out=$(ifconfig -a 2>&1)
status=$?
check "ifconfig -a exits 0" "0" "$status"
check "ifconfig -a lists lo" "yes" \
    "$(echo "$out" | grep -q '^lo ' && echo yes || echo no)"
check "lo still listed" "1" "$(grep -c '^ *lo:' /proc/net/dev)"

[ -n "$mounted_sys" ] && umount /sys
finish
