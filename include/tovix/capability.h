// Capabilities: 38 privileges, each a bit of the credential sets.  The
// tests here ask the security framework (security_capable), whose default
// rule compares the bit against the effective set of the credentials'
// user namespace and lets a child namespace's owner hold everything in it.
#pragma once

#include <tovix/types.h>

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_TOVIX_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_AUDIT_READ 37
#define CAP_LAST_CAP CAP_AUDIT_READ

#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

constexpr unsigned _KERNEL_CAPABILITY_U32S = 2;
// The valid bits of the second word.
constexpr u32 CAP_LAST_U32_VALID_MASK = 0x3f;

typedef struct kernel_cap_struct {
    u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

constexpr unsigned CAP_TO_INDEX(int x) { return (unsigned)x >> 5; }
constexpr u32 CAP_TO_MASK(int x) { return 1u << ((unsigned)x & 31); }

constexpr kernel_cap_t CAP_EMPTY_SET = {{0, 0}};
constexpr kernel_cap_t CAP_FULL_SET = {{~0u, CAP_LAST_U32_VALID_MASK}};

static inline void cap_raise(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag); }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag); }
static inline bool cap_raised(const kernel_cap_t &c, int flag) { return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag); }

// Whether every bit of a is in b.
static inline bool cap_issubset(const kernel_cap_t a, const kernel_cap_t b)
{
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        if (a.cap[i] & ~b.cap[i])
            return false;
    return true;
}

struct task_struct;
struct user_namespace;
struct file;
struct inode;
struct __user_cap_header_struct;
struct __user_cap_data_struct;

extern "C" {
extern int file_caps_enabled;

// Current's subjective credentials hold `cap` in `ns`; a grant marks the
// task as having used privilege.  A number outside 0..37 stops the kernel.
bool ns_capable(struct user_namespace *ns, int cap);
bool capable(int cap);
// `cap` in the caller's own user namespace, and the inode's owner and
// group both map into it (fs/namei.cpp).
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
// Task `t`'s objective credentials; these never mark a task.
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);

// System-call bodies.  capget copies another task's sets too; capset
// changes only the caller's.
long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
long sys_capset(struct __user_cap_header_struct *header, struct __user_cap_data_struct *data);
}
