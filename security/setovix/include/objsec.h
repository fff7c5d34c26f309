// The security records SETovix hangs on kernel objects: each object's
// security pointer holds one of these, made by the object's alloc hook
// and dropped by its free hook.  A SID is the 32-bit handle of a context
// of the loaded policy (0 is the null SID; 1..27 the initial SIDs of
// classmap.h).
#pragma once

#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

#include "classmap.h"

struct inode;
struct super_block;

// In cred->security.
struct task_security_struct {
    u32 osid;           // SID before the last exec
    u32 sid;            // current SID
    u32 exec_sid;       // SID for the next exec; 0: computed
    u32 create_sid;     // SID for new files; 0: computed
    u32 keycreate_sid;  // SID for new keys; 0: the task's
    u32 sockcreate_sid; // SID for new sockets; 0: computed
};

// What cred_free leaves in cred->security, so a late use is caught.
#define SETOVIX_CRED_POISON ((void *)7UL)

// In inode->i_security, from stx_inode_cache.
struct inode_security_struct {
    struct inode *inode; // back pointer
    union {
        struct list_head list; // on the superblock's isec_head until labelled
        struct rcu_head rcu;   // once freed
    };
    u32 task_sid;     // SID of the task that made the inode object
    u32 sid;          // the inode's SID
    u16 sclass;       // its class
    u8 initialized;   // labelled
    struct mutex lock; // serialises labelling
};

// In file->f_security.
struct file_security_struct {
    u32 sid;      // SID of the opener
    u32 fown_sid; // SID of the task that set the owner for SIGIO
    u32 isid;     // inode SID at open
    u32 pseqno;   // policy sequence number at open
};

// Superblock flags (superblock_security_struct.flags).
#define SETOVIX_CONTEXT_MNT 0x01
#define SETOVIX_FSCONTEXT_MNT 0x02
#define SETOVIX_ROOTCONTEXT_MNT 0x04
#define SETOVIX_DEFCONTEXT_MNT 0x08
#define SETOVIX_MNT_MASK 0x0f
#define SETOVIX_SBLABEL_MNT 0x10 // per-file labels ("seclabel")
#define SETOVIX_SB_INITIALIZED 0x100
#define SETOVIX_SB_PROC 0x200

// In sb->s_security.
struct superblock_security_struct {
    struct super_block *sb;
    u32 sid;          // file-system SID
    u32 def_sid;      // default file SID
    u32 mntpoint_sid; // context= SID
    u16 behavior;     // labelling behaviour
    u16 flags;        // SETOVIX_* above
    struct mutex lock; // serialises option setting
    struct list_head isec_head; // inodes waiting for labelling
    spinlock_t isec_lock;       // guards isec_head
};

// In sk->sk_security.
struct sk_security_struct {
    u32 sid;
    u32 peer_sid;
    u16 sclass;
};

// In an IPC object's security pointer.
struct ipc_security_struct {
    u16 sclass;
    u32 sid;
};

// In a message's security pointer.
struct msg_security_struct {
    u32 sid;
};

// In key->security.
struct key_security_struct {
    u32 sid;
};

// A tun device's record.
struct tun_security_struct {
    u32 sid;
};
