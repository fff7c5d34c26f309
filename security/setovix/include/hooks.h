// The SETovix hook table is assembled from groups: each group's file
// fills its slots of `ops` with its setovix_* functions, and setovix_init
// calls every group before registering the table.  Slots no group fills
// keep the framework defaults.
#pragma once

#include <tovix/types.h>

struct dentry;
struct file;
struct inode;
struct security_operations;
struct super_block;

void setovix_install_sb_hooks(struct security_operations *ops);    // superblocks, d_instantiate
void setovix_install_inode_hooks(struct security_operations *ops); // inodes, secctx conversions
void setovix_install_file_hooks(struct security_operations *ops);  // files, mmap
void setovix_install_cred_hooks(struct security_operations *ops);  // exec, credentials, procattr
void setovix_install_task_hooks(struct security_operations *ops);  // tasks, capabilities, system
void setovix_install_ipc_hooks(struct security_operations *ops);   // IPC objects and messages
void setovix_install_key_hooks(struct security_operations *ops);   // keys
void setovix_install_sock_hooks(struct security_operations *ops);  // sockets, secmark, tun
void setovix_install_pkt_hooks(struct security_operations *ops);   // socket receive
void setovix_install_xfrm_hooks(struct security_operations *ops);  // IPsec labels

// Shared by the groups (defined with the superblock, inode and file hooks):
// labels every superblock mounted before the first policy (through
// iterate_supers from setovix_complete_init);
void delayed_superblock_init(struct super_block *sb, void *unused);
// labels one inode (the dentry may be null): 0 or an error;
int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry);
// the class of an inode of file type `mode`;
u16 inode_mode_to_security_class(umode_t mode);
// the file permissions an open file's mode stands for.
u32 file_to_av(struct file *file);
// The `process` permission delivering signal `sig` asks for (with the
// task hooks).
u32 signal_to_av(int sig);
