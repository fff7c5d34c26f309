// The SETovix hook table is assembled from groups: each group's file
// fills its slots of `ops` with its setovix_* functions, and setovix_init
// calls every group before registering the table.  Slots no group fills
// keep the framework defaults.
#pragma once

struct security_operations;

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
