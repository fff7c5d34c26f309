// The audit protocol as user programs see it (netlink protocol 9): the
// message and record type numbers, the status, feature, terminal and
// signaller payloads, and the 1040-byte rule record with its lists,
// actions, field types and operator codes.
//
// Every payload is in host byte order.  Records sent to the registered
// daemon carry in nlmsg_len the length of their text alone; the copies on
// the multicast group carry the standard length (header included).
#pragma once

#include <tovix/types.h>

// ---- commands (requests; some are answered with the same type)
#define AUDIT_MSG_GET_STATUS 1000
#define AUDIT_MSG_SET_STATUS 1001
#define AUDIT_MSG_OLD_LIST 1002 // the three obsolete rule commands: always refused
#define AUDIT_MSG_OLD_ADD 1003
#define AUDIT_MSG_OLD_DELETE 1004
#define AUDIT_MSG_USER 1005
#define AUDIT_MSG_GET_SIGNALLER 1010
#define AUDIT_MSG_ADD_RULE 1011
#define AUDIT_MSG_DELETE_RULE 1012
#define AUDIT_MSG_LIST_RULES 1013
#define AUDIT_MSG_TRIM_TREES 1014
#define AUDIT_MSG_EQUATE_TREES 1015
#define AUDIT_MSG_GET_TTY 1016
#define AUDIT_MSG_SET_TTY 1017
#define AUDIT_MSG_SET_FEATURES 1018
#define AUDIT_MSG_GET_FEATURES 1019 // answered with type 1000

// User-space messages to be logged: 1005 and these two ranges.
#define AUDIT_MSG_USER_FIRST 1100
#define AUDIT_MSG_USER_LAST 1199
#define AUDIT_MSG_USER2_FIRST 2100
#define AUDIT_MSG_USER2_LAST 2999
#define AUDIT_MSG_USER_ACCESS_DECISION 1107 // logged even while audit is off
#define AUDIT_MSG_USER_TTY_DATA 1124        // its payload is logged as untrusted text

// ---- records the kernel writes
#define AUDIT_REC_LOGIN_UID 1006
#define AUDIT_REC_SYSCALL 1300
#define AUDIT_REC_PATH 1302
#define AUDIT_REC_IPC_OBJECT 1303
#define AUDIT_REC_SOCKET_ARGS 1304
#define AUDIT_REC_SETTINGS_CHANGE 1305
#define AUDIT_REC_SOCKET_ADDRESS 1306
#define AUDIT_REC_WORKING_DIR 1307
#define AUDIT_REC_EXEC_ARGS 1309
#define AUDIT_REC_IPC_NEW_PERMS 1311
#define AUDIT_REC_MQ_OPEN 1312
#define AUDIT_REC_MQ_TRANSFER 1313
#define AUDIT_REC_MQ_NOTIFY 1314
#define AUDIT_REC_MQ_ATTRIBUTES 1315
#define AUDIT_REC_FD_PAIR 1317
#define AUDIT_REC_TARGET_TASK 1318
#define AUDIT_REC_TTY 1319 // terminal input
#define AUDIT_REC_EVENT_END 1320 // never printed to the kernel log
#define AUDIT_REC_EXEC_CAPS 1321
#define AUDIT_REC_CAPS_SET 1322
#define AUDIT_REC_MMAP 1323
#define AUDIT_REC_SECCOMP 1326
#define AUDIT_REC_PROCESS_TITLE 1327
#define AUDIT_REC_FEATURE_CHANGE 1328
#define AUDIT_REC_SECURITY_MODULE 1400
#define AUDIT_REC_IPSEC_EVENT 1415 // IPsec policy, state and packet events
#define AUDIT_REC_PROMISCUOUS 1700
#define AUDIT_REC_ABNORMAL_END 1701
#define AUDIT_REC_LINK_DENIED 1702
#define AUDIT_REC_KERNEL_START 2000

// The multicast group that sees a copy of every record.
#define AUDIT_NLGRP_READLOG 1

// This kernel's architecture word: little-endian (0x40000000), machine 3.
#define AUDIT_ARCH_NATIVE 0x40000003u

// ---- status (1000 reply, 1001 request)
#define AUDIT_STATUS_ENABLED 0x1
#define AUDIT_STATUS_FAILURE 0x2
#define AUDIT_STATUS_PID 0x4
#define AUDIT_STATUS_RATE_LIMIT 0x8
#define AUDIT_STATUS_BACKLOG_LIMIT 0x10
#define AUDIT_STATUS_BACKLOG_WAIT_TIME 0x20

struct audit_status {
    u32 mask;
    u32 enabled; // 0 off, 1 on, 2 locked until reboot
    u32 failure; // 0 silent, 1 log, 2 panic
    u32 pid;
    u32 rate_limit;
    u32 backlog_limit;
    u32 lost;
    u32 backlog;
    u32 version; // 2 in replies
    u32 backlog_wait_time;
};
static_assert(sizeof(struct audit_status) == 40);
static_assert(__builtin_offsetof(struct audit_status, backlog_wait_time) == 36);

// ---- features (1018, 1019)
#define AUDIT_FEATURE_ONLY_UNSET_LOGINUID 0
#define AUDIT_FEATURE_LOGINUID_IMMUTABLE 1
#define AUDIT_FEATURE_BITMAP(bit) (1u << (bit))

struct audit_features {
    u32 vers;
    u32 mask;     // the feature bits the request touches
    u32 features; // their values
    u32 lock;     // frozen bits; locks only accumulate
};
static_assert(sizeof(struct audit_features) == 16);

// ---- terminal auditing of the caller's process (1016, 1017)
struct audit_tty_status {
    u32 enabled;
    u32 log_passwd;
};
static_assert(sizeof(struct audit_tty_status) == 8);

// ---- the last sender of a terminating signal to the daemon (1010)
struct audit_sig_info {
    u32 uid;
    s32 pid;
    char ctx[]; // the sender's security context, when it had one
};
static_assert(sizeof(struct audit_sig_info) == 8);

// ---- rules (1011-1013)
#define AUDIT_MAX_FIELDS 64
#define AUDIT_MAX_KEY_LEN 256
#define AUDIT_BITMASK_SIZE 64 // words of the system-call set
#define AUDIT_SYSCALL_CLASSES 16 // bits 2047 down to 2032 name classes 0 to 15

// Lists (the low bits of `flags`).
#define AUDIT_LIST_USER 0
#define AUDIT_LIST_TASK 1
#define AUDIT_LIST_ENTRY 2
#define AUDIT_LIST_WATCH 3 // not accepted
#define AUDIT_LIST_EXIT 4
#define AUDIT_LIST_EXCLUDE 5
#define AUDIT_NR_LISTS 6
#define AUDIT_LIST_PREPEND 0x10

// Actions.
#define AUDIT_ACTION_NEVER 0
#define AUDIT_POSSIBLE 1 // refused
#define AUDIT_ACTION_ALWAYS 2

// Field types.
#define AUDIT_F_PID 0
#define AUDIT_F_UID 1
#define AUDIT_F_EUID 2
#define AUDIT_F_SUID 3
#define AUDIT_F_FSUID 4
#define AUDIT_F_GID 5
#define AUDIT_F_EGID 6
#define AUDIT_F_SGID 7
#define AUDIT_F_FSGID 8
#define AUDIT_F_LOGIN_UID 9
#define AUDIT_F_PERSONALITY 10
#define AUDIT_F_ARCH 11
#define AUDIT_F_MSG_TYPE 12
#define AUDIT_F_SUBJ_USER 13
#define AUDIT_F_SUBJ_ROLE 14
#define AUDIT_F_SUBJ_TYPE 15
#define AUDIT_F_SUBJ_SENSITIVITY 16
#define AUDIT_F_SUBJ_CLEARANCE 17
#define AUDIT_F_PPID 18
#define AUDIT_F_OBJ_USER 19
#define AUDIT_F_OBJ_ROLE 20
#define AUDIT_F_OBJ_TYPE 21
#define AUDIT_F_OBJ_LEVEL_LOW 22
#define AUDIT_F_OBJ_LEVEL_HIGH 23
#define AUDIT_F_LOGIN_UID_SET 24
#define AUDIT_F_DEV_MAJOR 100
#define AUDIT_F_DEV_MINOR 101
#define AUDIT_F_INODE 102
#define AUDIT_F_EXIT 103
#define AUDIT_F_SUCCESS 104
#define AUDIT_F_WATCH 105
#define AUDIT_F_PERM 106
#define AUDIT_F_DIR 107
#define AUDIT_F_FILE_TYPE 108
#define AUDIT_F_OBJ_UID 109
#define AUDIT_F_OBJ_GID 110
#define AUDIT_F_FIELD_COMPARE 111
#define AUDIT_F_ARG0 200
#define AUDIT_F_ARG1 201
#define AUDIT_F_ARG2 202
#define AUDIT_F_ARG3 203
#define AUDIT_F_FILTER_KEY 210

// Permission bits of AUDIT_F_PERM.
#define AUDIT_PERM_EXEC 1
#define AUDIT_PERM_WRITE 2
#define AUDIT_PERM_READ 4
#define AUDIT_PERM_ATTR 8

// Operator codes on the wire.
#define AUDIT_OP_EQUAL 0x40000000u
#define AUDIT_OP_NOT_EQUAL 0x30000000u
#define AUDIT_OP_BITMASK 0x08000000u
#define AUDIT_OP_BITTEST 0x48000000u
#define AUDIT_OP_LESS_THAN 0x10000000u
#define AUDIT_OP_GREATER_THAN 0x20000000u
#define AUDIT_OP_LESS_EQUAL 0x50000000u
#define AUDIT_OP_GREATER_EQUAL 0x60000000u

struct audit_rule_data {
    u32 flags; // list | AUDIT_LIST_PREPEND
    u32 action;
    u32 field_count;
    u32 mask[AUDIT_BITMASK_SIZE];
    u32 fields[AUDIT_MAX_FIELDS];
    u32 values[AUDIT_MAX_FIELDS]; // for a string field: its length
    u32 fieldflags[AUDIT_MAX_FIELDS];
    u32 buflen;
    char buf[]; // the string fields' texts, in field order, without terminators
};
static_assert(sizeof(struct audit_rule_data) == 1040);
static_assert(__builtin_offsetof(struct audit_rule_data, mask) == 12);
static_assert(__builtin_offsetof(struct audit_rule_data, fields) == 268);
static_assert(__builtin_offsetof(struct audit_rule_data, values) == 524);
static_assert(__builtin_offsetof(struct audit_rule_data, fieldflags) == 780);
static_assert(__builtin_offsetof(struct audit_rule_data, buflen) == 1036);
