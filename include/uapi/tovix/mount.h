// Flags of the mount system call.  Shared with user space.
#pragma once

#define MS_RDONLY 1      // read-only
#define MS_SILENT 32768  // no messages for a filesystem that does not fit

// The mount request flags (the same bits are a superblock's s_flags).
#define MOUNT_RDONLY 0x1
#define MOUNT_NOSUID 0x2
#define MOUNT_NODEV 0x4
#define MOUNT_NOEXEC 0x8
#define MOUNT_SYNCHRONOUS 0x10
#define MOUNT_REMOUNT 0x20
#define MOUNT_MANDLOCK 0x40
#define MOUNT_DIRSYNC 0x80
#define MOUNT_NOATIME 0x400
#define MOUNT_NODIRATIME 0x800
#define MOUNT_BIND 0x1000
#define MOUNT_MOVE 0x2000
#define MOUNT_REC 0x4000
#define MOUNT_SILENT 0x8000
#define MOUNT_POSIXACL 0x10000
#define MOUNT_UNBINDABLE 0x20000
#define MOUNT_PRIVATE 0x40000
#define MOUNT_SLAVE 0x80000
#define MOUNT_SHARED 0x100000
#define MOUNT_RELATIME 0x200000
#define MOUNT_KERNMOUNT 0x400000
#define MOUNT_I_VERSION 0x800000
#define MOUNT_STRICTATIME 0x1000000
#define MOUNT_NOSEC 0x10000000
#define MOUNT_BORN 0x20000000
#define MOUNT_ACTIVE 0x40000000
#define MOUNT_NOUSER 0x80000000
// Old callers put this in the top 16 bits.
#define MOUNT_MAGIC_VALUE 0xC0ED0000
#define MOUNT_MAGIC_MASK 0xFFFF0000

// umount2 flags.
#define UMNT_FORCE 0x1
#define UMNT_DETACH 0x2
#define UMNT_EXPIRE 0x4
#define UMNT_NOFOLLOW 0x8
