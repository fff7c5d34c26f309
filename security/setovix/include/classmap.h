// The kernel's class map: every object class the hooks ask about and the
// names of its permissions, in bit order (permission n of a class is the
// bit 1 << n).  A loaded policy's classes and permissions are matched to
// these by name, so the numbers below are the kernel's own and never the
// policy's.  Plain C++ without kernel headers: the policy compiler and the
// host tests include it too, so names cannot drift between them.
#pragma once

struct security_class_mapping {
    const char *name;
    const char *perms[33]; // bit order, ended by a null pointer
};

// Class i (1-based) is secclass_map[i - 1]; a null name ends the table.
inline constexpr struct security_class_mapping secclass_map[] = {
    {"security",
     {"compute_av", "compute_create", "compute_member", "check_context", "load_policy",
      "compute_relabel", "compute_user", "setenforce", "setbool", "setsecparam", "setcheckreqprot",
      "read_policy", nullptr}},
    {"process",
     {"fork", "transition", "sigchld", "sigkill", "sigstop", "signull", "signal", "ptrace",
      "getsched", "setsched", "getsession", "getpgid", "setpgid", "getcap", "setcap", "share",
      "getattr", "setexec", "setfscreate", "noatsecure", "siginh", "setrlimit", "rlimitinh",
      "dyntransition", "setcurrent", "execmem", "execstack", "execheap", "setkeycreate",
      "setsockcreate", nullptr}},
    {"system",
     {"ipc_info", "syslog_read", "syslog_mod", "syslog_console", "module_request", nullptr}},
    {"capability",
     {"chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid",
      "setpcap", "tovix_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw",
      "ipc_lock", "ipc_owner", "sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct",
      "sys_admin", "sys_boot", "sys_nice", "sys_resource", "sys_time", "sys_tty_config", "mknod",
      "lease", "audit_write", "audit_control", "setfcap", nullptr}},
    {"filesystem",
     {"mount", "remount", "unmount", "getattr", "relabelfrom", "relabelto", "transition",
      "associate", "quotamod", "quotaget", nullptr}},
    {"file",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "unlink", "link", "rename", "execute", "swapon", "quotaon", "mounton",
      "audit_access", "open", "execmod", "execute_no_trans", "entrypoint", nullptr}},
    {"dir",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "unlink", "link", "rename", "execute", "swapon", "quotaon", "mounton",
      "audit_access", "open", "execmod", "add_name", "remove_name", "reparent", "search", "rmdir",
      nullptr}},
    {"fd",
     {"use", nullptr}},
    {"lnk_file",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "unlink", "link", "rename", "execute", "swapon", "quotaon", "mounton",
      "audit_access", "open", "execmod", nullptr}},
    {"chr_file",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "unlink", "link", "rename", "execute", "swapon", "quotaon", "mounton",
      "audit_access", "open", "execmod", nullptr}},
    {"blk_file",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "unlink", "link", "rename", "execute", "swapon", "quotaon", "mounton",
      "audit_access", "open", "execmod", nullptr}},
    {"sock_file",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "unlink", "link", "rename", "execute", "swapon", "quotaon", "mounton",
      "audit_access", "open", "execmod", nullptr}},
    {"fifo_file",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "unlink", "link", "rename", "execute", "swapon", "quotaon", "mounton",
      "audit_access", "open", "execmod", nullptr}},
    {"socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"tcp_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "connectto", "newconn", "acceptfrom",
      "node_bind", "name_connect", nullptr}},
    {"udp_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "node_bind", nullptr}},
    {"rawip_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "node_bind", nullptr}},
    {"node",
     {"tcp_recv", "tcp_send", "udp_recv", "udp_send", "rawip_recv", "rawip_send", "enforce_dest",
      "dccp_recv", "dccp_send", "recvfrom", "sendto", nullptr}},
    {"netif",
     {"tcp_recv", "tcp_send", "udp_recv", "udp_send", "rawip_recv", "rawip_send", "dccp_recv",
      "dccp_send", "ingress", "egress", nullptr}},
    {"netlink_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"packet_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"key_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"unix_stream_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "connectto", "newconn", "acceptfrom",
      nullptr}},
    {"unix_dgram_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"sem",
     {"create", "destroy", "getattr", "setattr", "read", "write", "associate", "unix_read",
      "unix_write", nullptr}},
    {"msg",
     {"send", "receive", nullptr}},
    {"msgq",
     {"create", "destroy", "getattr", "setattr", "read", "write", "associate", "unix_read",
      "unix_write", "enqueue", nullptr}},
    {"shm",
     {"create", "destroy", "getattr", "setattr", "read", "write", "associate", "unix_read",
      "unix_write", "lock", nullptr}},
    {"ipc",
     {"create", "destroy", "getattr", "setattr", "read", "write", "associate", "unix_read",
      "unix_write", nullptr}},
    {"netlink_route_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "nlmsg_read", "nlmsg_write", nullptr}},
    {"netlink_firewall_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "nlmsg_read", "nlmsg_write", nullptr}},
    {"netlink_tcpdiag_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "nlmsg_read", "nlmsg_write", nullptr}},
    {"netlink_zklog_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"netlink_xfrm_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "nlmsg_read", "nlmsg_write", nullptr}},
    {"netlink_setovix_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"netlink_audit_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "nlmsg_read", "nlmsg_write", "nlmsg_relay",
      "nlmsg_readpriv", "nlmsg_tty_audit", nullptr}},
    {"netlink_ip6fw_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "nlmsg_read", "nlmsg_write", nullptr}},
    {"netlink_dnrt_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"association",
     {"sendto", "recvfrom", "setcontext", "polmatch", nullptr}},
    {"netlink_kobject_uevent_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"appletalk_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", nullptr}},
    {"packet",
     {"send", "recv", "relabelto", "forward_in", "forward_out", nullptr}},
    {"key",
     {"view", "read", "write", "search", "link", "setattr", "create", nullptr}},
    {"dccp_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "node_bind", "name_connect", nullptr}},
    {"memprotect",
     {"mmap_zero", nullptr}},
    {"peer",
     {"recv", nullptr}},
    {"capability2",
     {"mac_override", "mac_admin", "syslog", "wake_alarm", "block_suspend", "audit_read",
      nullptr}},
    {"kernel_service",
     {"use_as_override", "create_files_as", nullptr}},
    {"tun_socket",
     {"ioctl", "read", "write", "create", "getattr", "setattr", "lock", "relabelfrom", "relabelto",
      "append", "bind", "connect", "listen", "accept", "getopt", "setopt", "shutdown", "recvfrom",
      "sendto", "recv_msg", "send_msg", "name_bind", "attach_queue", nullptr}},
    {nullptr, {nullptr}},
};

// Class numbers.
inline constexpr unsigned short SECCLASS_SECURITY = 1;
inline constexpr unsigned short SECCLASS_PROCESS = 2;
inline constexpr unsigned short SECCLASS_SYSTEM = 3;
inline constexpr unsigned short SECCLASS_CAPABILITY = 4;
inline constexpr unsigned short SECCLASS_FILESYSTEM = 5;
inline constexpr unsigned short SECCLASS_FILE = 6;
inline constexpr unsigned short SECCLASS_DIR = 7;
inline constexpr unsigned short SECCLASS_FD = 8;
inline constexpr unsigned short SECCLASS_LNK_FILE = 9;
inline constexpr unsigned short SECCLASS_CHR_FILE = 10;
inline constexpr unsigned short SECCLASS_BLK_FILE = 11;
inline constexpr unsigned short SECCLASS_SOCK_FILE = 12;
inline constexpr unsigned short SECCLASS_FIFO_FILE = 13;
inline constexpr unsigned short SECCLASS_SOCKET = 14;
inline constexpr unsigned short SECCLASS_TCP_SOCKET = 15;
inline constexpr unsigned short SECCLASS_UDP_SOCKET = 16;
inline constexpr unsigned short SECCLASS_RAWIP_SOCKET = 17;
inline constexpr unsigned short SECCLASS_NODE = 18;
inline constexpr unsigned short SECCLASS_NETIF = 19;
inline constexpr unsigned short SECCLASS_NETLINK_SOCKET = 20;
inline constexpr unsigned short SECCLASS_PACKET_SOCKET = 21;
inline constexpr unsigned short SECCLASS_KEY_SOCKET = 22;
inline constexpr unsigned short SECCLASS_UNIX_STREAM_SOCKET = 23;
inline constexpr unsigned short SECCLASS_UNIX_DGRAM_SOCKET = 24;
inline constexpr unsigned short SECCLASS_SEM = 25;
inline constexpr unsigned short SECCLASS_MSG = 26;
inline constexpr unsigned short SECCLASS_MSGQ = 27;
inline constexpr unsigned short SECCLASS_SHM = 28;
inline constexpr unsigned short SECCLASS_IPC = 29;
inline constexpr unsigned short SECCLASS_NETLINK_ROUTE_SOCKET = 30;
inline constexpr unsigned short SECCLASS_NETLINK_FIREWALL_SOCKET = 31;
inline constexpr unsigned short SECCLASS_NETLINK_TCPDIAG_SOCKET = 32;
inline constexpr unsigned short SECCLASS_NETLINK_ZKLOG_SOCKET = 33;
inline constexpr unsigned short SECCLASS_NETLINK_XFRM_SOCKET = 34;
inline constexpr unsigned short SECCLASS_NETLINK_SETOVIX_SOCKET = 35;
inline constexpr unsigned short SECCLASS_NETLINK_AUDIT_SOCKET = 36;
inline constexpr unsigned short SECCLASS_NETLINK_IP6FW_SOCKET = 37;
inline constexpr unsigned short SECCLASS_NETLINK_DNRT_SOCKET = 38;
inline constexpr unsigned short SECCLASS_ASSOCIATION = 39;
inline constexpr unsigned short SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET = 40;
inline constexpr unsigned short SECCLASS_APPLETALK_SOCKET = 41;
inline constexpr unsigned short SECCLASS_PACKET = 42;
inline constexpr unsigned short SECCLASS_KEY = 43;
inline constexpr unsigned short SECCLASS_DCCP_SOCKET = 44;
inline constexpr unsigned short SECCLASS_MEMPROTECT = 45;
inline constexpr unsigned short SECCLASS_PEER = 46;
inline constexpr unsigned short SECCLASS_CAPABILITY2 = 47;
inline constexpr unsigned short SECCLASS_KERNEL_SERVICE = 48;
inline constexpr unsigned short SECCLASS_TUN_SOCKET = 49;
// The number of kernel classes (the highest class number).
inline constexpr unsigned short SECCLASS_NCLASSES = 49;


// Initial SIDs: the fixed handles the kernel uses before and beside any
// policy; a policy gives each its context.  Names indexed by SID (0 is the
// null SID).
inline constexpr const char *initial_sid_to_string[] = {
    "null", "kernel", "security", "unlabeled", "fs", "file", "file_labels", "init", "any_socket",
    "port", "netif", "netmsg", "node", "igmp_packet", "icmp_socket", "tcp_socket",
    "sysctl_modprobe", "sysctl", "sysctl_fs", "sysctl_kernel", "sysctl_net", "sysctl_net_unix",
    "sysctl_vm", "sysctl_dev", "kmod", "policy", "scmp_packet", "devnull",
};
inline constexpr unsigned int SECINITSID_KERNEL = 1;
inline constexpr unsigned int SECINITSID_SECURITY = 2;
inline constexpr unsigned int SECINITSID_UNLABELED = 3;
inline constexpr unsigned int SECINITSID_FS = 4;
inline constexpr unsigned int SECINITSID_FILE = 5;
inline constexpr unsigned int SECINITSID_FILE_LABELS = 6;
inline constexpr unsigned int SECINITSID_INIT = 7;
inline constexpr unsigned int SECINITSID_ANY_SOCKET = 8;
inline constexpr unsigned int SECINITSID_PORT = 9;
inline constexpr unsigned int SECINITSID_NETIF = 10;
inline constexpr unsigned int SECINITSID_NETMSG = 11;
inline constexpr unsigned int SECINITSID_NODE = 12;
inline constexpr unsigned int SECINITSID_IGMP_PACKET = 13;
inline constexpr unsigned int SECINITSID_ICMP_SOCKET = 14;
inline constexpr unsigned int SECINITSID_TCP_SOCKET = 15;
inline constexpr unsigned int SECINITSID_SYSCTL_MODPROBE = 16;
inline constexpr unsigned int SECINITSID_SYSCTL = 17;
inline constexpr unsigned int SECINITSID_SYSCTL_FS = 18;
inline constexpr unsigned int SECINITSID_SYSCTL_KERNEL = 19;
inline constexpr unsigned int SECINITSID_SYSCTL_NET = 20;
inline constexpr unsigned int SECINITSID_SYSCTL_NET_UNIX = 21;
inline constexpr unsigned int SECINITSID_SYSCTL_VM = 22;
inline constexpr unsigned int SECINITSID_SYSCTL_DEV = 23;
inline constexpr unsigned int SECINITSID_KMOD = 24;
inline constexpr unsigned int SECINITSID_POLICY = 25;
inline constexpr unsigned int SECINITSID_SCMP_PACKET = 26;
inline constexpr unsigned int SECINITSID_DEVNULL = 27;
// The highest initial SID.
inline constexpr unsigned int SECINITSID_NUM = 27;

// Permission bits, CLASS__PERMISSION.
inline constexpr unsigned int SECURITY__COMPUTE_AV = 1u << 0;
inline constexpr unsigned int SECURITY__COMPUTE_CREATE = 1u << 1;
inline constexpr unsigned int SECURITY__COMPUTE_MEMBER = 1u << 2;
inline constexpr unsigned int SECURITY__CHECK_CONTEXT = 1u << 3;
inline constexpr unsigned int SECURITY__LOAD_POLICY = 1u << 4;
inline constexpr unsigned int SECURITY__COMPUTE_RELABEL = 1u << 5;
inline constexpr unsigned int SECURITY__COMPUTE_USER = 1u << 6;
inline constexpr unsigned int SECURITY__SETENFORCE = 1u << 7;
inline constexpr unsigned int SECURITY__SETBOOL = 1u << 8;
inline constexpr unsigned int SECURITY__SETSECPARAM = 1u << 9;
inline constexpr unsigned int SECURITY__SETCHECKREQPROT = 1u << 10;
inline constexpr unsigned int SECURITY__READ_POLICY = 1u << 11;
inline constexpr unsigned int PROCESS__FORK = 1u << 0;
inline constexpr unsigned int PROCESS__TRANSITION = 1u << 1;
inline constexpr unsigned int PROCESS__SIGCHLD = 1u << 2;
inline constexpr unsigned int PROCESS__SIGKILL = 1u << 3;
inline constexpr unsigned int PROCESS__SIGSTOP = 1u << 4;
inline constexpr unsigned int PROCESS__SIGNULL = 1u << 5;
inline constexpr unsigned int PROCESS__SIGNAL = 1u << 6;
inline constexpr unsigned int PROCESS__PTRACE = 1u << 7;
inline constexpr unsigned int PROCESS__GETSCHED = 1u << 8;
inline constexpr unsigned int PROCESS__SETSCHED = 1u << 9;
inline constexpr unsigned int PROCESS__GETSESSION = 1u << 10;
inline constexpr unsigned int PROCESS__GETPGID = 1u << 11;
inline constexpr unsigned int PROCESS__SETPGID = 1u << 12;
inline constexpr unsigned int PROCESS__GETCAP = 1u << 13;
inline constexpr unsigned int PROCESS__SETCAP = 1u << 14;
inline constexpr unsigned int PROCESS__SHARE = 1u << 15;
inline constexpr unsigned int PROCESS__GETATTR = 1u << 16;
inline constexpr unsigned int PROCESS__SETEXEC = 1u << 17;
inline constexpr unsigned int PROCESS__SETFSCREATE = 1u << 18;
inline constexpr unsigned int PROCESS__NOATSECURE = 1u << 19;
inline constexpr unsigned int PROCESS__SIGINH = 1u << 20;
inline constexpr unsigned int PROCESS__SETRLIMIT = 1u << 21;
inline constexpr unsigned int PROCESS__RLIMITINH = 1u << 22;
inline constexpr unsigned int PROCESS__DYNTRANSITION = 1u << 23;
inline constexpr unsigned int PROCESS__SETCURRENT = 1u << 24;
inline constexpr unsigned int PROCESS__EXECMEM = 1u << 25;
inline constexpr unsigned int PROCESS__EXECSTACK = 1u << 26;
inline constexpr unsigned int PROCESS__EXECHEAP = 1u << 27;
inline constexpr unsigned int PROCESS__SETKEYCREATE = 1u << 28;
inline constexpr unsigned int PROCESS__SETSOCKCREATE = 1u << 29;
inline constexpr unsigned int SYSTEM__IPC_INFO = 1u << 0;
inline constexpr unsigned int SYSTEM__SYSLOG_READ = 1u << 1;
inline constexpr unsigned int SYSTEM__SYSLOG_MOD = 1u << 2;
inline constexpr unsigned int SYSTEM__SYSLOG_CONSOLE = 1u << 3;
inline constexpr unsigned int SYSTEM__MODULE_REQUEST = 1u << 4;
inline constexpr unsigned int CAPABILITY__CHOWN = 1u << 0;
inline constexpr unsigned int CAPABILITY__DAC_OVERRIDE = 1u << 1;
inline constexpr unsigned int CAPABILITY__DAC_READ_SEARCH = 1u << 2;
inline constexpr unsigned int CAPABILITY__FOWNER = 1u << 3;
inline constexpr unsigned int CAPABILITY__FSETID = 1u << 4;
inline constexpr unsigned int CAPABILITY__KILL = 1u << 5;
inline constexpr unsigned int CAPABILITY__SETGID = 1u << 6;
inline constexpr unsigned int CAPABILITY__SETUID = 1u << 7;
inline constexpr unsigned int CAPABILITY__SETPCAP = 1u << 8;
inline constexpr unsigned int CAPABILITY__TOVIX_IMMUTABLE = 1u << 9;
inline constexpr unsigned int CAPABILITY__NET_BIND_SERVICE = 1u << 10;
inline constexpr unsigned int CAPABILITY__NET_BROADCAST = 1u << 11;
inline constexpr unsigned int CAPABILITY__NET_ADMIN = 1u << 12;
inline constexpr unsigned int CAPABILITY__NET_RAW = 1u << 13;
inline constexpr unsigned int CAPABILITY__IPC_LOCK = 1u << 14;
inline constexpr unsigned int CAPABILITY__IPC_OWNER = 1u << 15;
inline constexpr unsigned int CAPABILITY__SYS_MODULE = 1u << 16;
inline constexpr unsigned int CAPABILITY__SYS_RAWIO = 1u << 17;
inline constexpr unsigned int CAPABILITY__SYS_CHROOT = 1u << 18;
inline constexpr unsigned int CAPABILITY__SYS_PTRACE = 1u << 19;
inline constexpr unsigned int CAPABILITY__SYS_PACCT = 1u << 20;
inline constexpr unsigned int CAPABILITY__SYS_ADMIN = 1u << 21;
inline constexpr unsigned int CAPABILITY__SYS_BOOT = 1u << 22;
inline constexpr unsigned int CAPABILITY__SYS_NICE = 1u << 23;
inline constexpr unsigned int CAPABILITY__SYS_RESOURCE = 1u << 24;
inline constexpr unsigned int CAPABILITY__SYS_TIME = 1u << 25;
inline constexpr unsigned int CAPABILITY__SYS_TTY_CONFIG = 1u << 26;
inline constexpr unsigned int CAPABILITY__MKNOD = 1u << 27;
inline constexpr unsigned int CAPABILITY__LEASE = 1u << 28;
inline constexpr unsigned int CAPABILITY__AUDIT_WRITE = 1u << 29;
inline constexpr unsigned int CAPABILITY__AUDIT_CONTROL = 1u << 30;
inline constexpr unsigned int CAPABILITY__SETFCAP = 1u << 31;
inline constexpr unsigned int FILESYSTEM__MOUNT = 1u << 0;
inline constexpr unsigned int FILESYSTEM__REMOUNT = 1u << 1;
inline constexpr unsigned int FILESYSTEM__UNMOUNT = 1u << 2;
inline constexpr unsigned int FILESYSTEM__GETATTR = 1u << 3;
inline constexpr unsigned int FILESYSTEM__RELABELFROM = 1u << 4;
inline constexpr unsigned int FILESYSTEM__RELABELTO = 1u << 5;
inline constexpr unsigned int FILESYSTEM__TRANSITION = 1u << 6;
inline constexpr unsigned int FILESYSTEM__ASSOCIATE = 1u << 7;
inline constexpr unsigned int FILESYSTEM__QUOTAMOD = 1u << 8;
inline constexpr unsigned int FILESYSTEM__QUOTAGET = 1u << 9;
inline constexpr unsigned int FILE__IOCTL = 1u << 0;
inline constexpr unsigned int FILE__READ = 1u << 1;
inline constexpr unsigned int FILE__WRITE = 1u << 2;
inline constexpr unsigned int FILE__CREATE = 1u << 3;
inline constexpr unsigned int FILE__GETATTR = 1u << 4;
inline constexpr unsigned int FILE__SETATTR = 1u << 5;
inline constexpr unsigned int FILE__LOCK = 1u << 6;
inline constexpr unsigned int FILE__RELABELFROM = 1u << 7;
inline constexpr unsigned int FILE__RELABELTO = 1u << 8;
inline constexpr unsigned int FILE__APPEND = 1u << 9;
inline constexpr unsigned int FILE__UNLINK = 1u << 10;
inline constexpr unsigned int FILE__LINK = 1u << 11;
inline constexpr unsigned int FILE__RENAME = 1u << 12;
inline constexpr unsigned int FILE__EXECUTE = 1u << 13;
inline constexpr unsigned int FILE__SWAPON = 1u << 14;
inline constexpr unsigned int FILE__QUOTAON = 1u << 15;
inline constexpr unsigned int FILE__MOUNTON = 1u << 16;
inline constexpr unsigned int FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr unsigned int FILE__OPEN = 1u << 18;
inline constexpr unsigned int FILE__EXECMOD = 1u << 19;
inline constexpr unsigned int FILE__EXECUTE_NO_TRANS = 1u << 20;
inline constexpr unsigned int FILE__ENTRYPOINT = 1u << 21;
inline constexpr unsigned int DIR__IOCTL = 1u << 0;
inline constexpr unsigned int DIR__READ = 1u << 1;
inline constexpr unsigned int DIR__WRITE = 1u << 2;
inline constexpr unsigned int DIR__CREATE = 1u << 3;
inline constexpr unsigned int DIR__GETATTR = 1u << 4;
inline constexpr unsigned int DIR__SETATTR = 1u << 5;
inline constexpr unsigned int DIR__LOCK = 1u << 6;
inline constexpr unsigned int DIR__RELABELFROM = 1u << 7;
inline constexpr unsigned int DIR__RELABELTO = 1u << 8;
inline constexpr unsigned int DIR__APPEND = 1u << 9;
inline constexpr unsigned int DIR__UNLINK = 1u << 10;
inline constexpr unsigned int DIR__LINK = 1u << 11;
inline constexpr unsigned int DIR__RENAME = 1u << 12;
inline constexpr unsigned int DIR__EXECUTE = 1u << 13;
inline constexpr unsigned int DIR__SWAPON = 1u << 14;
inline constexpr unsigned int DIR__QUOTAON = 1u << 15;
inline constexpr unsigned int DIR__MOUNTON = 1u << 16;
inline constexpr unsigned int DIR__AUDIT_ACCESS = 1u << 17;
inline constexpr unsigned int DIR__OPEN = 1u << 18;
inline constexpr unsigned int DIR__EXECMOD = 1u << 19;
inline constexpr unsigned int DIR__ADD_NAME = 1u << 20;
inline constexpr unsigned int DIR__REMOVE_NAME = 1u << 21;
inline constexpr unsigned int DIR__REPARENT = 1u << 22;
inline constexpr unsigned int DIR__SEARCH = 1u << 23;
inline constexpr unsigned int DIR__RMDIR = 1u << 24;
inline constexpr unsigned int FD__USE = 1u << 0;
inline constexpr unsigned int LNK_FILE__IOCTL = 1u << 0;
inline constexpr unsigned int LNK_FILE__READ = 1u << 1;
inline constexpr unsigned int LNK_FILE__WRITE = 1u << 2;
inline constexpr unsigned int LNK_FILE__CREATE = 1u << 3;
inline constexpr unsigned int LNK_FILE__GETATTR = 1u << 4;
inline constexpr unsigned int LNK_FILE__SETATTR = 1u << 5;
inline constexpr unsigned int LNK_FILE__LOCK = 1u << 6;
inline constexpr unsigned int LNK_FILE__RELABELFROM = 1u << 7;
inline constexpr unsigned int LNK_FILE__RELABELTO = 1u << 8;
inline constexpr unsigned int LNK_FILE__APPEND = 1u << 9;
inline constexpr unsigned int LNK_FILE__UNLINK = 1u << 10;
inline constexpr unsigned int LNK_FILE__LINK = 1u << 11;
inline constexpr unsigned int LNK_FILE__RENAME = 1u << 12;
inline constexpr unsigned int LNK_FILE__EXECUTE = 1u << 13;
inline constexpr unsigned int LNK_FILE__SWAPON = 1u << 14;
inline constexpr unsigned int LNK_FILE__QUOTAON = 1u << 15;
inline constexpr unsigned int LNK_FILE__MOUNTON = 1u << 16;
inline constexpr unsigned int LNK_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr unsigned int LNK_FILE__OPEN = 1u << 18;
inline constexpr unsigned int LNK_FILE__EXECMOD = 1u << 19;
inline constexpr unsigned int CHR_FILE__IOCTL = 1u << 0;
inline constexpr unsigned int CHR_FILE__READ = 1u << 1;
inline constexpr unsigned int CHR_FILE__WRITE = 1u << 2;
inline constexpr unsigned int CHR_FILE__CREATE = 1u << 3;
inline constexpr unsigned int CHR_FILE__GETATTR = 1u << 4;
inline constexpr unsigned int CHR_FILE__SETATTR = 1u << 5;
inline constexpr unsigned int CHR_FILE__LOCK = 1u << 6;
inline constexpr unsigned int CHR_FILE__RELABELFROM = 1u << 7;
inline constexpr unsigned int CHR_FILE__RELABELTO = 1u << 8;
inline constexpr unsigned int CHR_FILE__APPEND = 1u << 9;
inline constexpr unsigned int CHR_FILE__UNLINK = 1u << 10;
inline constexpr unsigned int CHR_FILE__LINK = 1u << 11;
inline constexpr unsigned int CHR_FILE__RENAME = 1u << 12;
inline constexpr unsigned int CHR_FILE__EXECUTE = 1u << 13;
inline constexpr unsigned int CHR_FILE__SWAPON = 1u << 14;
inline constexpr unsigned int CHR_FILE__QUOTAON = 1u << 15;
inline constexpr unsigned int CHR_FILE__MOUNTON = 1u << 16;
inline constexpr unsigned int CHR_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr unsigned int CHR_FILE__OPEN = 1u << 18;
inline constexpr unsigned int CHR_FILE__EXECMOD = 1u << 19;
inline constexpr unsigned int BLK_FILE__IOCTL = 1u << 0;
inline constexpr unsigned int BLK_FILE__READ = 1u << 1;
inline constexpr unsigned int BLK_FILE__WRITE = 1u << 2;
inline constexpr unsigned int BLK_FILE__CREATE = 1u << 3;
inline constexpr unsigned int BLK_FILE__GETATTR = 1u << 4;
inline constexpr unsigned int BLK_FILE__SETATTR = 1u << 5;
inline constexpr unsigned int BLK_FILE__LOCK = 1u << 6;
inline constexpr unsigned int BLK_FILE__RELABELFROM = 1u << 7;
inline constexpr unsigned int BLK_FILE__RELABELTO = 1u << 8;
inline constexpr unsigned int BLK_FILE__APPEND = 1u << 9;
inline constexpr unsigned int BLK_FILE__UNLINK = 1u << 10;
inline constexpr unsigned int BLK_FILE__LINK = 1u << 11;
inline constexpr unsigned int BLK_FILE__RENAME = 1u << 12;
inline constexpr unsigned int BLK_FILE__EXECUTE = 1u << 13;
inline constexpr unsigned int BLK_FILE__SWAPON = 1u << 14;
inline constexpr unsigned int BLK_FILE__QUOTAON = 1u << 15;
inline constexpr unsigned int BLK_FILE__MOUNTON = 1u << 16;
inline constexpr unsigned int BLK_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr unsigned int BLK_FILE__OPEN = 1u << 18;
inline constexpr unsigned int BLK_FILE__EXECMOD = 1u << 19;
inline constexpr unsigned int SOCK_FILE__IOCTL = 1u << 0;
inline constexpr unsigned int SOCK_FILE__READ = 1u << 1;
inline constexpr unsigned int SOCK_FILE__WRITE = 1u << 2;
inline constexpr unsigned int SOCK_FILE__CREATE = 1u << 3;
inline constexpr unsigned int SOCK_FILE__GETATTR = 1u << 4;
inline constexpr unsigned int SOCK_FILE__SETATTR = 1u << 5;
inline constexpr unsigned int SOCK_FILE__LOCK = 1u << 6;
inline constexpr unsigned int SOCK_FILE__RELABELFROM = 1u << 7;
inline constexpr unsigned int SOCK_FILE__RELABELTO = 1u << 8;
inline constexpr unsigned int SOCK_FILE__APPEND = 1u << 9;
inline constexpr unsigned int SOCK_FILE__UNLINK = 1u << 10;
inline constexpr unsigned int SOCK_FILE__LINK = 1u << 11;
inline constexpr unsigned int SOCK_FILE__RENAME = 1u << 12;
inline constexpr unsigned int SOCK_FILE__EXECUTE = 1u << 13;
inline constexpr unsigned int SOCK_FILE__SWAPON = 1u << 14;
inline constexpr unsigned int SOCK_FILE__QUOTAON = 1u << 15;
inline constexpr unsigned int SOCK_FILE__MOUNTON = 1u << 16;
inline constexpr unsigned int SOCK_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr unsigned int SOCK_FILE__OPEN = 1u << 18;
inline constexpr unsigned int SOCK_FILE__EXECMOD = 1u << 19;
inline constexpr unsigned int FIFO_FILE__IOCTL = 1u << 0;
inline constexpr unsigned int FIFO_FILE__READ = 1u << 1;
inline constexpr unsigned int FIFO_FILE__WRITE = 1u << 2;
inline constexpr unsigned int FIFO_FILE__CREATE = 1u << 3;
inline constexpr unsigned int FIFO_FILE__GETATTR = 1u << 4;
inline constexpr unsigned int FIFO_FILE__SETATTR = 1u << 5;
inline constexpr unsigned int FIFO_FILE__LOCK = 1u << 6;
inline constexpr unsigned int FIFO_FILE__RELABELFROM = 1u << 7;
inline constexpr unsigned int FIFO_FILE__RELABELTO = 1u << 8;
inline constexpr unsigned int FIFO_FILE__APPEND = 1u << 9;
inline constexpr unsigned int FIFO_FILE__UNLINK = 1u << 10;
inline constexpr unsigned int FIFO_FILE__LINK = 1u << 11;
inline constexpr unsigned int FIFO_FILE__RENAME = 1u << 12;
inline constexpr unsigned int FIFO_FILE__EXECUTE = 1u << 13;
inline constexpr unsigned int FIFO_FILE__SWAPON = 1u << 14;
inline constexpr unsigned int FIFO_FILE__QUOTAON = 1u << 15;
inline constexpr unsigned int FIFO_FILE__MOUNTON = 1u << 16;
inline constexpr unsigned int FIFO_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr unsigned int FIFO_FILE__OPEN = 1u << 18;
inline constexpr unsigned int FIFO_FILE__EXECMOD = 1u << 19;
inline constexpr unsigned int SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int SOCKET__READ = 1u << 1;
inline constexpr unsigned int SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int SOCKET__BIND = 1u << 10;
inline constexpr unsigned int SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int TCP_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int TCP_SOCKET__READ = 1u << 1;
inline constexpr unsigned int TCP_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int TCP_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int TCP_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int TCP_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int TCP_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int TCP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int TCP_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int TCP_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int TCP_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int TCP_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int TCP_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int TCP_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int TCP_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int TCP_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int TCP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int TCP_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int TCP_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int TCP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int TCP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int TCP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int TCP_SOCKET__CONNECTTO = 1u << 22;
inline constexpr unsigned int TCP_SOCKET__NEWCONN = 1u << 23;
inline constexpr unsigned int TCP_SOCKET__ACCEPTFROM = 1u << 24;
inline constexpr unsigned int TCP_SOCKET__NODE_BIND = 1u << 25;
inline constexpr unsigned int TCP_SOCKET__NAME_CONNECT = 1u << 26;
inline constexpr unsigned int UDP_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int UDP_SOCKET__READ = 1u << 1;
inline constexpr unsigned int UDP_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int UDP_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int UDP_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int UDP_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int UDP_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int UDP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int UDP_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int UDP_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int UDP_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int UDP_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int UDP_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int UDP_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int UDP_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int UDP_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int UDP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int UDP_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int UDP_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int UDP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int UDP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int UDP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int UDP_SOCKET__NODE_BIND = 1u << 22;
inline constexpr unsigned int RAWIP_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int RAWIP_SOCKET__READ = 1u << 1;
inline constexpr unsigned int RAWIP_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int RAWIP_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int RAWIP_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int RAWIP_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int RAWIP_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int RAWIP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int RAWIP_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int RAWIP_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int RAWIP_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int RAWIP_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int RAWIP_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int RAWIP_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int RAWIP_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int RAWIP_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int RAWIP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int RAWIP_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int RAWIP_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int RAWIP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int RAWIP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int RAWIP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int RAWIP_SOCKET__NODE_BIND = 1u << 22;
inline constexpr unsigned int NODE__TCP_RECV = 1u << 0;
inline constexpr unsigned int NODE__TCP_SEND = 1u << 1;
inline constexpr unsigned int NODE__UDP_RECV = 1u << 2;
inline constexpr unsigned int NODE__UDP_SEND = 1u << 3;
inline constexpr unsigned int NODE__RAWIP_RECV = 1u << 4;
inline constexpr unsigned int NODE__RAWIP_SEND = 1u << 5;
inline constexpr unsigned int NODE__ENFORCE_DEST = 1u << 6;
inline constexpr unsigned int NODE__DCCP_RECV = 1u << 7;
inline constexpr unsigned int NODE__DCCP_SEND = 1u << 8;
inline constexpr unsigned int NODE__RECVFROM = 1u << 9;
inline constexpr unsigned int NODE__SENDTO = 1u << 10;
inline constexpr unsigned int NETIF__TCP_RECV = 1u << 0;
inline constexpr unsigned int NETIF__TCP_SEND = 1u << 1;
inline constexpr unsigned int NETIF__UDP_RECV = 1u << 2;
inline constexpr unsigned int NETIF__UDP_SEND = 1u << 3;
inline constexpr unsigned int NETIF__RAWIP_RECV = 1u << 4;
inline constexpr unsigned int NETIF__RAWIP_SEND = 1u << 5;
inline constexpr unsigned int NETIF__DCCP_RECV = 1u << 6;
inline constexpr unsigned int NETIF__DCCP_SEND = 1u << 7;
inline constexpr unsigned int NETIF__INGRESS = 1u << 8;
inline constexpr unsigned int NETIF__EGRESS = 1u << 9;
inline constexpr unsigned int NETLINK_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int PACKET_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int PACKET_SOCKET__READ = 1u << 1;
inline constexpr unsigned int PACKET_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int PACKET_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int PACKET_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int PACKET_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int PACKET_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int PACKET_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int PACKET_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int PACKET_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int PACKET_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int PACKET_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int PACKET_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int PACKET_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int PACKET_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int PACKET_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int PACKET_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int PACKET_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int PACKET_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int PACKET_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int PACKET_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int PACKET_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int KEY_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int KEY_SOCKET__READ = 1u << 1;
inline constexpr unsigned int KEY_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int KEY_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int KEY_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int KEY_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int KEY_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int KEY_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int KEY_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int KEY_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int KEY_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int KEY_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int KEY_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int KEY_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int KEY_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int KEY_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int KEY_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int KEY_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int KEY_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int KEY_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int KEY_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int KEY_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int UNIX_STREAM_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int UNIX_STREAM_SOCKET__READ = 1u << 1;
inline constexpr unsigned int UNIX_STREAM_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int UNIX_STREAM_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int UNIX_STREAM_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int UNIX_STREAM_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int UNIX_STREAM_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int UNIX_STREAM_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int UNIX_STREAM_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int UNIX_STREAM_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int UNIX_STREAM_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int UNIX_STREAM_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int UNIX_STREAM_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int UNIX_STREAM_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int UNIX_STREAM_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int UNIX_STREAM_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int UNIX_STREAM_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int UNIX_STREAM_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int UNIX_STREAM_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int UNIX_STREAM_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int UNIX_STREAM_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int UNIX_STREAM_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int UNIX_STREAM_SOCKET__CONNECTTO = 1u << 22;
inline constexpr unsigned int UNIX_STREAM_SOCKET__NEWCONN = 1u << 23;
inline constexpr unsigned int UNIX_STREAM_SOCKET__ACCEPTFROM = 1u << 24;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__READ = 1u << 1;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int UNIX_DGRAM_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int SEM__CREATE = 1u << 0;
inline constexpr unsigned int SEM__DESTROY = 1u << 1;
inline constexpr unsigned int SEM__GETATTR = 1u << 2;
inline constexpr unsigned int SEM__SETATTR = 1u << 3;
inline constexpr unsigned int SEM__READ = 1u << 4;
inline constexpr unsigned int SEM__WRITE = 1u << 5;
inline constexpr unsigned int SEM__ASSOCIATE = 1u << 6;
inline constexpr unsigned int SEM__UNIX_READ = 1u << 7;
inline constexpr unsigned int SEM__UNIX_WRITE = 1u << 8;
inline constexpr unsigned int MSG__SEND = 1u << 0;
inline constexpr unsigned int MSG__RECEIVE = 1u << 1;
inline constexpr unsigned int MSGQ__CREATE = 1u << 0;
inline constexpr unsigned int MSGQ__DESTROY = 1u << 1;
inline constexpr unsigned int MSGQ__GETATTR = 1u << 2;
inline constexpr unsigned int MSGQ__SETATTR = 1u << 3;
inline constexpr unsigned int MSGQ__READ = 1u << 4;
inline constexpr unsigned int MSGQ__WRITE = 1u << 5;
inline constexpr unsigned int MSGQ__ASSOCIATE = 1u << 6;
inline constexpr unsigned int MSGQ__UNIX_READ = 1u << 7;
inline constexpr unsigned int MSGQ__UNIX_WRITE = 1u << 8;
inline constexpr unsigned int MSGQ__ENQUEUE = 1u << 9;
inline constexpr unsigned int SHM__CREATE = 1u << 0;
inline constexpr unsigned int SHM__DESTROY = 1u << 1;
inline constexpr unsigned int SHM__GETATTR = 1u << 2;
inline constexpr unsigned int SHM__SETATTR = 1u << 3;
inline constexpr unsigned int SHM__READ = 1u << 4;
inline constexpr unsigned int SHM__WRITE = 1u << 5;
inline constexpr unsigned int SHM__ASSOCIATE = 1u << 6;
inline constexpr unsigned int SHM__UNIX_READ = 1u << 7;
inline constexpr unsigned int SHM__UNIX_WRITE = 1u << 8;
inline constexpr unsigned int SHM__LOCK = 1u << 9;
inline constexpr unsigned int IPC__CREATE = 1u << 0;
inline constexpr unsigned int IPC__DESTROY = 1u << 1;
inline constexpr unsigned int IPC__GETATTR = 1u << 2;
inline constexpr unsigned int IPC__SETATTR = 1u << 3;
inline constexpr unsigned int IPC__READ = 1u << 4;
inline constexpr unsigned int IPC__WRITE = 1u << 5;
inline constexpr unsigned int IPC__ASSOCIATE = 1u << 6;
inline constexpr unsigned int IPC__UNIX_READ = 1u << 7;
inline constexpr unsigned int IPC__UNIX_WRITE = 1u << 8;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr unsigned int NETLINK_ROUTE_SOCKET__NLMSG_WRITE = 1u << 23;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr unsigned int NETLINK_FIREWALL_SOCKET__NLMSG_WRITE = 1u << 23;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr unsigned int NETLINK_TCPDIAG_SOCKET__NLMSG_WRITE = 1u << 23;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_ZKLOG_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr unsigned int NETLINK_XFRM_SOCKET__NLMSG_WRITE = 1u << 23;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_SETOVIX_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__NLMSG_WRITE = 1u << 23;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__NLMSG_RELAY = 1u << 24;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__NLMSG_READPRIV = 1u << 25;
inline constexpr unsigned int NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT = 1u << 26;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr unsigned int NETLINK_IP6FW_SOCKET__NLMSG_WRITE = 1u << 23;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_DNRT_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int ASSOCIATION__SENDTO = 1u << 0;
inline constexpr unsigned int ASSOCIATION__RECVFROM = 1u << 1;
inline constexpr unsigned int ASSOCIATION__SETCONTEXT = 1u << 2;
inline constexpr unsigned int ASSOCIATION__POLMATCH = 1u << 3;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__READ = 1u << 1;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int NETLINK_KOBJECT_UEVENT_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int APPLETALK_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int APPLETALK_SOCKET__READ = 1u << 1;
inline constexpr unsigned int APPLETALK_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int APPLETALK_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int APPLETALK_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int APPLETALK_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int APPLETALK_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int APPLETALK_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int APPLETALK_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int APPLETALK_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int APPLETALK_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int APPLETALK_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int APPLETALK_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int APPLETALK_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int APPLETALK_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int APPLETALK_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int APPLETALK_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int APPLETALK_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int APPLETALK_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int APPLETALK_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int APPLETALK_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int APPLETALK_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int PACKET__SEND = 1u << 0;
inline constexpr unsigned int PACKET__RECV = 1u << 1;
inline constexpr unsigned int PACKET__RELABELTO = 1u << 2;
inline constexpr unsigned int PACKET__FORWARD_IN = 1u << 3;
inline constexpr unsigned int PACKET__FORWARD_OUT = 1u << 4;
inline constexpr unsigned int KEY__VIEW = 1u << 0;
inline constexpr unsigned int KEY__READ = 1u << 1;
inline constexpr unsigned int KEY__WRITE = 1u << 2;
inline constexpr unsigned int KEY__SEARCH = 1u << 3;
inline constexpr unsigned int KEY__LINK = 1u << 4;
inline constexpr unsigned int KEY__SETATTR = 1u << 5;
inline constexpr unsigned int KEY__CREATE = 1u << 6;
inline constexpr unsigned int DCCP_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int DCCP_SOCKET__READ = 1u << 1;
inline constexpr unsigned int DCCP_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int DCCP_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int DCCP_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int DCCP_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int DCCP_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int DCCP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int DCCP_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int DCCP_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int DCCP_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int DCCP_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int DCCP_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int DCCP_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int DCCP_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int DCCP_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int DCCP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int DCCP_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int DCCP_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int DCCP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int DCCP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int DCCP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int DCCP_SOCKET__NODE_BIND = 1u << 22;
inline constexpr unsigned int DCCP_SOCKET__NAME_CONNECT = 1u << 23;
inline constexpr unsigned int MEMPROTECT__MMAP_ZERO = 1u << 0;
inline constexpr unsigned int PEER__RECV = 1u << 0;
inline constexpr unsigned int CAPABILITY2__MAC_OVERRIDE = 1u << 0;
inline constexpr unsigned int CAPABILITY2__MAC_ADMIN = 1u << 1;
inline constexpr unsigned int CAPABILITY2__SYSLOG = 1u << 2;
inline constexpr unsigned int CAPABILITY2__WAKE_ALARM = 1u << 3;
inline constexpr unsigned int CAPABILITY2__BLOCK_SUSPEND = 1u << 4;
inline constexpr unsigned int CAPABILITY2__AUDIT_READ = 1u << 5;
inline constexpr unsigned int KERNEL_SERVICE__USE_AS_OVERRIDE = 1u << 0;
inline constexpr unsigned int KERNEL_SERVICE__CREATE_FILES_AS = 1u << 1;
inline constexpr unsigned int TUN_SOCKET__IOCTL = 1u << 0;
inline constexpr unsigned int TUN_SOCKET__READ = 1u << 1;
inline constexpr unsigned int TUN_SOCKET__WRITE = 1u << 2;
inline constexpr unsigned int TUN_SOCKET__CREATE = 1u << 3;
inline constexpr unsigned int TUN_SOCKET__GETATTR = 1u << 4;
inline constexpr unsigned int TUN_SOCKET__SETATTR = 1u << 5;
inline constexpr unsigned int TUN_SOCKET__LOCK = 1u << 6;
inline constexpr unsigned int TUN_SOCKET__RELABELFROM = 1u << 7;
inline constexpr unsigned int TUN_SOCKET__RELABELTO = 1u << 8;
inline constexpr unsigned int TUN_SOCKET__APPEND = 1u << 9;
inline constexpr unsigned int TUN_SOCKET__BIND = 1u << 10;
inline constexpr unsigned int TUN_SOCKET__CONNECT = 1u << 11;
inline constexpr unsigned int TUN_SOCKET__LISTEN = 1u << 12;
inline constexpr unsigned int TUN_SOCKET__ACCEPT = 1u << 13;
inline constexpr unsigned int TUN_SOCKET__GETOPT = 1u << 14;
inline constexpr unsigned int TUN_SOCKET__SETOPT = 1u << 15;
inline constexpr unsigned int TUN_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr unsigned int TUN_SOCKET__RECVFROM = 1u << 17;
inline constexpr unsigned int TUN_SOCKET__SENDTO = 1u << 18;
inline constexpr unsigned int TUN_SOCKET__RECV_MSG = 1u << 19;
inline constexpr unsigned int TUN_SOCKET__SEND_MSG = 1u << 20;
inline constexpr unsigned int TUN_SOCKET__NAME_BIND = 1u << 21;
inline constexpr unsigned int TUN_SOCKET__ATTACH_QUEUE = 1u << 22;
