# stress-ng's forkheavy stressor: its worker first takes every kind of
# resource it can (descriptors up to its limit, pipes, sockets, memory
# files, IPC objects and more), then forks children that inherit them all,
# bounded by its operation count and a time limit far above it.  Half of
# its sockets are IPv6 ones, a family this kernel does not have yet: each
# such socket call runs the module loader for "net-pf-10" and waits for
# it, which keeps the set-up going for some twenty seconds under
# emulation.  With the loader's path empty a module request returns at
# once, and the forks start within a second or two.
. /real/lib.sh

modprobe=$(cat /proc/sys/kernel/modprobe)
echo > /proc/sys/kernel/modprobe
stress_ng --forkheavy 1 --forkheavy-ops 50 --timeout 120s --verify --metrics-brief
check_counted forkheavy
echo "$modprobe" > /proc/sys/kernel/modprobe
check "the module loader's path is back" "$modprobe" "$(cat /proc/sys/kernel/modprobe)"
finish
