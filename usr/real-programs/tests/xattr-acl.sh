# Extended attributes, access control lists and file capabilities with
# the distribution's attr, acl and libcap2-bin on a tmpfs, under strace -f
# where the calls themselves matter: "trusted." and "security." names
# round-trip while tmpfs refuses "user."; a named user's entry and its
# mask decide what uid 1000 may write; a default list is inherited and
# chmod rewrites the mask; a copy of busybox with cap_dac_read_search
# reads a root-only file for uid 1000.
. /real/lib.sh

d=/tmp/xattr-acl
mkdir -p $d
mount -t tmpfs none $d
cd $d
echo data > f
as_user() { setpriv --reuid=1000 --regid=1000 --clear-groups "$@"; }

strace -f -o /tmp/xattr.trace setfattr -n trusted.colour -v blue f
check "setfattr of a trusted. name" 0 $?
check "its call" 1 "$(grep -cF 'setxattr("f", "trusted.colour", "blue", 4, 0) = 0' /tmp/xattr.trace)"
setfattr -n security.label -v x f
check "setfattr of a security. name" 0 $?
strace -f -o /tmp/xattr.trace getfattr -d -m - f > /tmp/xattr.out
check "getfattr -d -m -" 0 $?
check "the trusted. value" 1 "$(grep -cx 'trusted.colour="blue"' /tmp/xattr.out)"
check "the security. value" 1 "$(grep -cx 'security.label="x"' /tmp/xattr.out)"
check "the list calls (a size query, then the names)" 2 "$(grep -c 'listxattr("f", ' /tmp/xattr.trace)"
check "user. names are not tmpfs's" "setfattr: f: Operation not supported" "$(setfattr -n user.x -v 1 f 2>&1)"
check "and the call said so" 1 "$(strace -f setfattr -n user.x -v 1 f 2>&1 | grep -c 'setxattr("f", "user.x", "1", 1, 0) *= -1 EOPNOTSUPP')"
check "trusted. is hidden from uid 1000" "" "$(as_user getfattr -d -m - f 2>&1 | grep trusted)"

chmod 644 f
strace -f -o /tmp/xattr.trace setfacl -m u:1000:rw f
check "setfacl -m u:1000:rw" 0 $?
check "its call" 1 "$(grep -c 'setxattr("f", "system.posix_acl_access", .*, 44, 0) = 0' /tmp/xattr.trace)"
getfacl f > /tmp/xattr.out 2>&1
check "getfacl: the named user" 1 "$(grep -cx 'user:1000:rw-' /tmp/xattr.out)"
check "getfacl: the mask" 1 "$(grep -cx 'mask::rw-' /tmp/xattr.out)"
check "uid 1000 may write" 0 "$(as_user sh -c 'echo more >> f'; echo $?)"
setfacl -m m::r f
check "until the mask says read" 1 "$(as_user sh -c 'echo more >> f' 2>&1 | grep -c 'Permission denied')"
check "the mode's group bits are the mask" 644 "$(stat -c %a f)"
chmod 660 f
check "chmod rewrites the mask" 1 "$(getfacl f 2>/dev/null | grep -cx 'mask::rw-')"
check "and keeps the owning group" 1 "$(getfacl f 2>/dev/null | grep -cx 'group::r--')"

mkdir dd
setfacl -d -m u:1000:rwx dd
check "a default list" 1 "$(getfacl dd 2>/dev/null | grep -cx 'default:user:1000:rwx')"
touch dd/new
mkdir dd/sub
check "a new file inherits it" 1 "$(getfacl dd/new 2>/dev/null | grep -c '^user:1000:rwx')"
check "its mask from the mode asked for" 1 "$(getfacl dd/new 2>/dev/null | grep -cx 'mask::rw-')"
check "a new directory inherits the default list itself" 1 "$(getfacl dd/sub 2>/dev/null | grep -cx 'default:user:1000:rwx')"

echo secret > secret
chmod 600 secret
# busybox takes the applet from its own name: the copy keeps that name.
mkdir capable
cp /bin/busybox capable/busybox
strace -f -o /tmp/xattr.trace setcap cap_dac_read_search+ep capable/busybox
check "setcap cap_dac_read_search+ep" 0 $?
check "its call" 1 "$(grep -c 'fsetxattr([0-9]*, "security.capability", .*, 20, 0) *= 0' /tmp/xattr.trace)"
check "getcap shows it" "capable/busybox cap_dac_read_search=ep" "$(getcap capable/busybox)"
check "uid 1000 cannot read the root-only file" 1 "$(as_user /bin/busybox cat secret 2>&1 | grep -c 'Permission denied')"
check "the capable copy can" "secret" "$(as_user capable/busybox cat secret)"
check "setting file capabilities needs privilege" 1 "$(as_user setcap cap_net_raw+ep capable/busybox 2>&1 | grep -c 'Operation not permitted')"

cd /
umount $d
rm -f /tmp/xattr.trace /tmp/xattr.out
finish
