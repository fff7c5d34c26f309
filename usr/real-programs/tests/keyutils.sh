# The distribution's keyutils against this kernel: keyctl adds, prints,
# describes, lists, links, unlinks and searches keys of the session
# keyring; a key with a second's timeout expires and a revoked one says
# so; keys nobody holds are made by /sbin/request-key as its
# request-key.conf says (the "debug:loop:" line pipes the callout through
# /bin/cat into the key, the "negate" callout negates it); keyctl session
# runs a command in a new anonymous session keyring and new_session hands
# one to this shell; then stress-ng's key stressor verifies its keys.
# The kernel log stays free of reports.
. /real/lib.sh

dmesg -c > /dev/null
# A session keyring of this script's own, so the listings below hold only
# what it adds.
keyctl new_session > /tmp/keys.ses 2>&1
check "keyctl new_session" 0 $?
ses=$(cat /tmp/keys.ses)
check "new_session prints the serial" 1 "$(echo "$ses" | grep -cE '^[0-9]+$')"
check "the shell's session keyring is that one" "keyring;0;0;3f030000;_ses" "$(keyctl rdescribe @s)"
check "its serial is in /proc/keys" 1 "$(grep -c "^$(printf %08x "$ses") " /proc/keys)"

k=$(keyctl add user k1 data @s)
check "keyctl add prints a serial" 1 "$(echo "$k" | grep -cE '^[0-9]+$')"
check "keyctl print" "data" "$(keyctl print "$k")"
check "keyctl rdescribe" "user;0;0;3f010000;k1" "$(keyctl rdescribe "$k")"
# keyctl right-aligns the serial in nine columns: a random serial may have
# fewer digits, or ten and no space before it.
check "keyctl list @s" "1 key in keyring:|$k: --alswrv     0     0 user: k1|" \
    "$(keyctl list @s | sed 's/^ *//' | tr '\n' '|')"
check "keyctl show lists it under the session keyring" 1 \
    "$(keyctl show @s | sed 's/^ *//' | grep -c "^$k .* \\\\_ user: k1\$")"

r=$(keyctl newring r @s)
check "keyctl newring" 1 "$(echo "$r" | grep -cE '^[0-9]+$')"
check_status "keyctl link" 0 keyctl link "$k" "$r"
check "the new ring holds it" "$k" "$(keyctl rdescribe "$r" >/dev/null && keyctl list "$r" | sed -n 's/^ *\([0-9]*\):.*/\1/p')"
check "keyctl search @s user k1" "$k" "$(keyctl search @s user k1)"
check_status "keyctl unlink" 0 keyctl unlink "$k" "$r"
check "the ring is empty again" "keyring is empty" "$(keyctl list "$r")"

# A second's timeout; two seconds on, the key has expired.
check_status "keyctl timeout" 0 keyctl timeout "$k" 1
sleep 2
check "an expired key" "keyctl_read_alloc: Key has expired" "$(keyctl print "$k" 2>&1)"
v=$(keyctl add user k2 data @s)
check_status "keyctl revoke" 0 keyctl revoke "$v"
check "a revoked key" "keyctl_read_alloc: Key has been revoked" "$(keyctl print "$v" 2>&1)"

# Constructions by /sbin/request-key.
l=$(keyctl request2 user debug:loop:x hello @s)
check "keyctl request2 through /bin/cat" 1 "$(echo "$l" | grep -cE '^[0-9]+$')"
check "the key holds the callout" "hello" "$(keyctl print "$l")"
keyctl request2 user debug:n negate @s > /tmp/keys.neg 2>&1
check "a negated request fails" "request_key: Required key not available" "$(cat /tmp/keys.neg)"
check "/proc/keys shows the negative key" 1 \
    "$(awk '$9 == "debug:n" && substr($2, 6, 1) == "N" {n++} END {print n + 0}' /proc/keys)"
# The helpers' session keyrings go with the helpers, once the collector
# has run: until then, within a minute.
i=0
while grep -q ' _req\.' /proc/keys && [ $i -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
check "the helpers' session keyrings are gone" 0 "$(grep -c ' _req\.' /proc/keys)"

# A command in a new anonymous session keyring.
keyctl session - keyctl rdescribe @s > /tmp/keys.anon 2>&1
check "keyctl session runs the command" 1 "$(grep -cx 'keyring;0;0;3f030000;_ses' /tmp/keys.anon)"
inner=$(keyctl session - keyctl show @s | sed -n '2s/^ *\([0-9]*\) .*/\1/p')
check "in a keyring other than ours" 1 "$([ -n "$inner" ] && [ "$inner" != "$ses" ] && echo 1)"
check "and ours is still ours" "keyring;0;0;3f030000;_ses" "$(keyctl rdescribe @s)"

# stress-ng counts the CPUs in sysfs: mounted for it, and taken away
# again, as the scripts after this one expect.  Each of the stressor's
# operations is some 4,500 calls (a few hundred keys added, described,
# updated, read, searched for and revoked): 200 of them go through every
# path, at about 40 ms each under emulation.
check "mount sysfs" 0 "$(mount -t sysfs sysfs /sys; echo $?)"
stress_ng --key 2 --key-ops 200 --verify --metrics
check_counted key
umount /sys
check "no oops, BUG or warning" "" "$(dmesg | grep -E 'BUG|WARNING|Oops' | head -20)"
finish
