// Sumivo: the records every part of the module shares, the constants that
// index them, the globals and the core functions.
//
// A task's domain hangs off its credential (`cred->security`).  Policy
// lists are changed only under sumivo_policy_lock and read without a lock
// inside an SRCU read section of sumivo_ss: writers publish at the tail,
// deletions only set a flag, and the garbage collector (gc.cpp) unlinks,
// waits for the readers and frees.
#pragma once

#include <tovix/atomic.h>
#include <tovix/fs_struct.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rculist.h>
#include <tovix/spinlock_types.h>
#include <tovix/srcu.h>
#include <tovix/string.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <tovix/wait.h>

struct cred;
struct file;
struct page;
struct poll_table_struct;
struct security_operations;
struct task_struct;
struct tovix_binprm;

// ---------------------------------------------------------------- constants

#define SUMIVO_VERSION "2.5.0"
#define SUMIVO_ROOT_NAME "<kernel>"
constexpr unsigned int SUMIVO_PROFILE_VERSION = 20110903;

constexpr int SUMIVO_MAX_PROFILES = 256;
constexpr int SUMIVO_MAX_ACL_GROUPS = 256;
constexpr int SUMIVO_MAX_HASH = 256; // shared-name buckets
constexpr int SUMIVO_HASH_BITS = 8;
constexpr int SUMIVO_EXEC_TMPSIZE = 4096;
constexpr int SUMIVO_MAX_IO_READ_QUEUE = 64;
constexpr int SUMIVO_IO_BUFFER_SIZE = 8192;

// ACL kinds (`sumivo_acl_info::type`, `sumivo_request_info::param_type`).
enum sumivo_acl_type : u8 {
    SUMIVO_TYPE_PATH_ACL,
    SUMIVO_TYPE_PATH2_ACL,
    SUMIVO_TYPE_PATH_NUMBER_ACL,
    SUMIVO_TYPE_MKDEV_ACL,
    SUMIVO_TYPE_MOUNT_ACL,
    SUMIVO_TYPE_INET_ACL,
    SUMIVO_TYPE_UNIX_ACL,
    SUMIVO_TYPE_ENV_ACL,
    SUMIVO_TYPE_MANUAL_TASK_ACL,
};

// Policy ids: the namespace's policy lists and the collector's kinds.
enum sumivo_policy_id {
    SUMIVO_ID_GROUP,
    SUMIVO_ID_ADDRESS_GROUP,
    SUMIVO_ID_PATH_GROUP,
    SUMIVO_ID_NUMBER_GROUP,
    SUMIVO_ID_TRANSITION_CONTROL,
    SUMIVO_ID_AGGREGATOR,
    SUMIVO_ID_MANAGER,
    SUMIVO_ID_CONDITION,
    SUMIVO_ID_NAME,
    SUMIVO_ID_ACL,
    SUMIVO_ID_DOMAIN,
    SUMIVO_MAX_POLICY,
};

// Group kinds: a namespace's group lists, "path_group " ... "address_group ".
enum sumivo_group_id {
    SUMIVO_PATH_GROUP,
    SUMIVO_NUMBER_GROUP,
    SUMIVO_ADDRESS_GROUP,
    SUMIVO_MAX_GROUP,
};

// Operation indexes into a profile's config; the last three are the
// category entries.
enum sumivo_mac_index {
    SUMIVO_MAC_FILE_EXECUTE,
    SUMIVO_MAC_FILE_OPEN,
    SUMIVO_MAC_FILE_CREATE,
    SUMIVO_MAC_FILE_UNLINK,
    SUMIVO_MAC_FILE_GETATTR,
    SUMIVO_MAC_FILE_MKDIR,
    SUMIVO_MAC_FILE_RMDIR,
    SUMIVO_MAC_FILE_MKFIFO,
    SUMIVO_MAC_FILE_MKSOCK,
    SUMIVO_MAC_FILE_TRUNCATE,
    SUMIVO_MAC_FILE_SYMLINK,
    SUMIVO_MAC_FILE_MKBLOCK,
    SUMIVO_MAC_FILE_MKCHAR,
    SUMIVO_MAC_FILE_LINK,
    SUMIVO_MAC_FILE_RENAME,
    SUMIVO_MAC_FILE_CHMOD,
    SUMIVO_MAC_FILE_CHOWN,
    SUMIVO_MAC_FILE_CHGRP,
    SUMIVO_MAC_FILE_IOCTL,
    SUMIVO_MAC_FILE_CHROOT,
    SUMIVO_MAC_FILE_MOUNT,
    SUMIVO_MAC_FILE_UMOUNT,
    SUMIVO_MAC_FILE_PIVOT_ROOT,
    SUMIVO_MAC_NETWORK_INET_STREAM_BIND,
    SUMIVO_MAC_NETWORK_INET_STREAM_LISTEN,
    SUMIVO_MAC_NETWORK_INET_STREAM_CONNECT,
    SUMIVO_MAC_NETWORK_INET_DGRAM_BIND,
    SUMIVO_MAC_NETWORK_INET_DGRAM_SEND,
    SUMIVO_MAC_NETWORK_INET_RAW_BIND,
    SUMIVO_MAC_NETWORK_INET_RAW_SEND,
    SUMIVO_MAC_NETWORK_UNIX_STREAM_BIND,
    SUMIVO_MAC_NETWORK_UNIX_STREAM_LISTEN,
    SUMIVO_MAC_NETWORK_UNIX_STREAM_CONNECT,
    SUMIVO_MAC_NETWORK_UNIX_DGRAM_BIND,
    SUMIVO_MAC_NETWORK_UNIX_DGRAM_SEND,
    SUMIVO_MAC_NETWORK_UNIX_SEQPACKET_BIND,
    SUMIVO_MAC_NETWORK_UNIX_SEQPACKET_LISTEN,
    SUMIVO_MAC_NETWORK_UNIX_SEQPACKET_CONNECT,
    SUMIVO_MAC_ENVIRON,
    SUMIVO_MAX_MAC_INDEX,
};

enum sumivo_mac_category_index {
    SUMIVO_MAC_CATEGORY_FILE,
    SUMIVO_MAC_CATEGORY_NETWORK,
    SUMIVO_MAC_CATEGORY_MISC,
    SUMIVO_MAX_MAC_CATEGORY_INDEX,
};

constexpr int SUMIVO_MAX_MAC_ENTRIES = int(SUMIVO_MAX_MAC_INDEX) + int(SUMIVO_MAX_MAC_CATEGORY_INDEX); // 42

// Modes (bits 0-1 of a config byte) and the log bits.
enum sumivo_mode_index {
    SUMIVO_CONFIG_DISABLED,
    SUMIVO_CONFIG_LEARNING,
    SUMIVO_CONFIG_PERMISSIVE,
    SUMIVO_CONFIG_ENFORCING,
    SUMIVO_CONFIG_MAX_MODE,
};
constexpr u8 SUMIVO_CONFIG_WANT_REJECT_LOG = 0x40;
constexpr u8 SUMIVO_CONFIG_WANT_GRANT_LOG = 0x80;
constexpr u8 SUMIVO_CONFIG_USE_DEFAULT = 255;

// Profile preferences.
enum sumivo_pref_index {
    SUMIVO_PREF_MAX_AUDIT_LOG,
    SUMIVO_PREF_MAX_LEARNING_ENTRY,
    SUMIVO_MAX_PREF,
};

// Domain flags.
enum sumivo_domain_info_flags_index {
    SUMIVO_DIF_QUOTA_WARNED,
    SUMIVO_DIF_TRANSITION_FAILED,
    SUMIVO_MAX_DOMAIN_INFO_FLAGS,
};

// Memory counters.
enum sumivo_memory_stat_type {
    SUMIVO_MEMORY_POLICY,
    SUMIVO_MEMORY_AUDIT,
    SUMIVO_MEMORY_QUERY,
    SUMIVO_MAX_MEMORY_STAT,
};

// Policy statistics; 1-3 equal the mode numbers.
enum sumivo_policy_stat_type {
    SUMIVO_STAT_POLICY_UPDATES,
    SUMIVO_STAT_POLICY_LEARNING,
    SUMIVO_STAT_POLICY_PERMISSIVE,
    SUMIVO_STAT_POLICY_ENFORCING,
    SUMIVO_MAX_POLICY_STAT,
};

// Control-file kinds (the inode's private field).
enum sumivo_securityfs_interface_index {
    SUMIVO_DOMAINPOLICY,
    SUMIVO_EXCEPTIONPOLICY,
    SUMIVO_PROCESS_STATUS,
    SUMIVO_STAT,
    SUMIVO_AUDIT,
    SUMIVO_VERSION_FILE,
    SUMIVO_PROFILE,
    SUMIVO_QUERY,
    SUMIVO_MANAGER,
};

// Transition control types ("no_reset_domain " ... "keep_domain ").
enum sumivo_transition_type_index {
    SUMIVO_TRANSITION_CONTROL_NO_RESET,
    SUMIVO_TRANSITION_CONTROL_RESET,
    SUMIVO_TRANSITION_CONTROL_NO_INITIALIZE,
    SUMIVO_TRANSITION_CONTROL_INITIALIZE,
    SUMIVO_TRANSITION_CONTROL_NO_KEEP,
    SUMIVO_TRANSITION_CONTROL_KEEP,
    SUMIVO_MAX_TRANSITION_TYPE,
};

// Permission bits of the file kinds.
enum sumivo_path_acl_index {
    SUMIVO_TYPE_EXECUTE,
    SUMIVO_TYPE_READ,
    SUMIVO_TYPE_WRITE,
    SUMIVO_TYPE_APPEND,
    SUMIVO_TYPE_UNLINK,
    SUMIVO_TYPE_GETATTR,
    SUMIVO_TYPE_RMDIR,
    SUMIVO_TYPE_TRUNCATE,
    SUMIVO_TYPE_SYMLINK,
    SUMIVO_TYPE_CHROOT,
    SUMIVO_TYPE_UMOUNT,
    SUMIVO_MAX_PATH_OPERATION,
};
enum sumivo_path2_acl_index {
    SUMIVO_TYPE_LINK,
    SUMIVO_TYPE_RENAME,
    SUMIVO_TYPE_PIVOT_ROOT,
    SUMIVO_MAX_PATH2_OPERATION,
};
enum sumivo_path_number_acl_index {
    SUMIVO_TYPE_CREATE,
    SUMIVO_TYPE_MKDIR,
    SUMIVO_TYPE_MKFIFO,
    SUMIVO_TYPE_MKSOCK,
    SUMIVO_TYPE_IOCTL,
    SUMIVO_TYPE_CHMOD,
    SUMIVO_TYPE_CHOWN,
    SUMIVO_TYPE_CHGRP,
    SUMIVO_MAX_PATH_NUMBER_OPERATION,
};
enum sumivo_mkdev_acl_index {
    SUMIVO_TYPE_MKBLOCK,
    SUMIVO_TYPE_MKCHAR,
    SUMIVO_MAX_MKDEV_OPERATION,
};

// Socket operations (`sumivo_socket_keyword`).
enum sumivo_network_acl_index {
    SUMIVO_NETWORK_BIND,
    SUMIVO_NETWORK_LISTEN,
    SUMIVO_NETWORK_CONNECT,
    SUMIVO_NETWORK_SEND,
    SUMIVO_MAX_NETWORK_OPERATION,
};

// Radix of a parsed number (`sumivo_number_union::value_type`).
enum sumivo_value_type {
    SUMIVO_VALUE_TYPE_INVALID,
    SUMIVO_VALUE_TYPE_DECIMAL,
    SUMIVO_VALUE_TYPE_OCTAL,
    SUMIVO_VALUE_TYPE_HEXADECIMAL,
};

// Condition operand codes: 0-58 the keywords, then the stored operands.
enum sumivo_conditions_index {
    SUMIVO_TASK_UID,
    SUMIVO_TASK_EUID,
    SUMIVO_TASK_SUID,
    SUMIVO_TASK_FSUID,
    SUMIVO_TASK_GID,
    SUMIVO_TASK_EGID,
    SUMIVO_TASK_SGID,
    SUMIVO_TASK_FSGID,
    SUMIVO_TASK_PID,
    SUMIVO_TASK_PPID,
    SUMIVO_EXEC_ARGC,
    SUMIVO_EXEC_ENVC,
    SUMIVO_TYPE_IS_SOCKET,
    SUMIVO_TYPE_IS_SYMLINK,
    SUMIVO_TYPE_IS_FILE,
    SUMIVO_TYPE_IS_BLOCK_DEV,
    SUMIVO_TYPE_IS_DIRECTORY,
    SUMIVO_TYPE_IS_CHAR_DEV,
    SUMIVO_TYPE_IS_FIFO,
    SUMIVO_MODE_SETUID,
    SUMIVO_MODE_SETGID,
    SUMIVO_MODE_STICKY,
    SUMIVO_MODE_OWNER_READ,
    SUMIVO_MODE_OWNER_WRITE,
    SUMIVO_MODE_OWNER_EXECUTE,
    SUMIVO_MODE_GROUP_READ,
    SUMIVO_MODE_GROUP_WRITE,
    SUMIVO_MODE_GROUP_EXECUTE,
    SUMIVO_MODE_OTHERS_READ,
    SUMIVO_MODE_OTHERS_WRITE,
    SUMIVO_MODE_OTHERS_EXECUTE,
    SUMIVO_EXEC_REALPATH,
    SUMIVO_SYMLINK_TARGET,
    SUMIVO_PATH1_UID,
    SUMIVO_PATH1_GID,
    SUMIVO_PATH1_INO,
    SUMIVO_PATH1_MAJOR,
    SUMIVO_PATH1_MINOR,
    SUMIVO_PATH1_PERM,
    SUMIVO_PATH1_TYPE,
    SUMIVO_PATH1_DEV_MAJOR,
    SUMIVO_PATH1_DEV_MINOR,
    SUMIVO_PATH2_UID,
    SUMIVO_PATH2_GID,
    SUMIVO_PATH2_INO,
    SUMIVO_PATH2_MAJOR,
    SUMIVO_PATH2_MINOR,
    SUMIVO_PATH2_PERM,
    SUMIVO_PATH2_TYPE,
    SUMIVO_PATH2_DEV_MAJOR,
    SUMIVO_PATH2_DEV_MINOR,
    SUMIVO_PATH1_PARENT_UID,
    SUMIVO_PATH1_PARENT_GID,
    SUMIVO_PATH1_PARENT_INO,
    SUMIVO_PATH1_PARENT_PERM,
    SUMIVO_PATH2_PARENT_UID,
    SUMIVO_PATH2_PARENT_GID,
    SUMIVO_PATH2_PARENT_INO,
    SUMIVO_PATH2_PARENT_PERM,
    SUMIVO_MAX_CONDITION_KEYWORD,
    SUMIVO_NUMBER_UNION = 60,
    SUMIVO_NAME_UNION = 61,
    SUMIVO_ARGV_ENTRY = 62,
    SUMIVO_ENVP_ENTRY = 63,
};

// Object slots of `sumivo_obj_info`: path1, its parent, path2, its parent.
enum sumivo_path_stat_index {
    SUMIVO_PATH1,
    SUMIVO_PATH1_PARENT,
    SUMIVO_PATH2,
    SUMIVO_PATH2_PARENT,
    SUMIVO_MAX_PATH_STAT,
};

// `sumivo_condition::grant_log`.
enum sumivo_grant_log {
    SUMIVO_GRANTLOG_AUTO,
    SUMIVO_GRANTLOG_NO,
    SUMIVO_GRANTLOG_YES,
};

// ---------------------------------------------------------------- names, numbers, groups

// One word of policy with its precomputed facts.
struct sumivo_path_info {
    const char *name;
    u32 hash;      // full_name_hash over the whole word
    u16 const_len; // leading bytes without a wildcard
    bool is_dir;   // non-empty and ends with '/'
    bool is_patterned;
};

// Header of a policy element that is no ACL entry (managers, transition
// controls, aggregators, group members).  is_deleted: 0 live, 1 deleted,
// -1 being reclaimed.
struct sumivo_acl_head {
    struct list_head list;
    s8 is_deleted;
};

// Header of a shared element (names, conditions, groups): users -1 marks
// one the collector is reclaiming.
struct sumivo_shared_acl_head {
    struct list_head list;
    atomic_t users;
};

// A shared name: the characters follow the record in the same allocation.
struct sumivo_name {
    struct sumivo_shared_acl_head head;
    struct sumivo_path_info entry;
};

// A group of path patterns, number ranges or address ranges.
struct sumivo_group {
    struct sumivo_shared_acl_head head;
    const struct sumivo_path_info *group_name;
    struct list_head member_list;
};

// A number or number range, or a number group.
struct sumivo_number_union {
    unsigned long values[2];
    struct sumivo_group *group;
    u8 value_type[2];
};

// A name (pattern) or a path group: exactly one is set.
struct sumivo_name_union {
    const struct sumivo_path_info *filename;
    struct sumivo_group *group;
};

// An address range in network order (IPv4 uses the first four bytes of
// each bound), or an address group.
struct sumivo_ipaddr_union {
    u8 ip[2][16];
    struct sumivo_group *group;
    bool is_ipv6;
};

// Group members.
struct sumivo_path_group {
    struct sumivo_acl_head head;
    const struct sumivo_path_info *member_name;
};

struct sumivo_number_group {
    struct sumivo_acl_head head;
    struct sumivo_number_union number;
};

struct sumivo_address_group {
    struct sumivo_acl_head head;
    struct sumivo_ipaddr_union address;
};

// A calendar date for log lines.
struct sumivo_time {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 min;
    u8 sec;
};

// ---------------------------------------------------------------- conditions

struct sumivo_condition_element {
    u8 left;  // operand code
    u8 right; // operand code; 255 for argument and environment tests
    bool equals;
};

struct sumivo_argv {
    unsigned long index;
    const struct sumivo_path_info *value;
    bool is_not;
};

struct sumivo_envp {
    const struct sumivo_path_info *name;
    const struct sumivo_path_info *value; // NULL for "NULL"
    bool is_not;
};

// A shared condition.  In the same allocation follow: condc elements,
// numbers_count number unions, names_count name unions, argc argument
// tests, envc environment tests.
struct sumivo_condition {
    struct sumivo_shared_acl_head head;
    u32 size; // the whole record with its arrays
    u16 condc;
    u16 numbers_count;
    u16 names_count;
    u16 argc;
    u16 envc;
    u8 grant_log; // sumivo_grant_log
    const struct sumivo_path_info *transit;
};

// ---------------------------------------------------------------- ACL entries

// Header of every ACL entry.
struct sumivo_acl_info {
    struct list_head list;
    struct sumivo_condition *cond; // NULL: holds always
    s8 is_deleted;                 // 0 live, 1 deleted, -1 being reclaimed
    u8 type;                       // sumivo_acl_type
};

struct sumivo_path_acl { // "file " single-path operations
    struct sumivo_acl_info head;
    u16 perm;
    struct sumivo_name_union name;
};

struct sumivo_path2_acl { // "link", "rename", "pivot_root"
    struct sumivo_acl_info head;
    u8 perm;
    struct sumivo_name_union name1;
    struct sumivo_name_union name2;
};

struct sumivo_path_number_acl { // "create" ... "chgrp"
    struct sumivo_acl_info head;
    u8 perm;
    struct sumivo_name_union name;
    struct sumivo_number_union number;
};

struct sumivo_mkdev_acl { // "mkblock", "mkchar"
    struct sumivo_acl_info head;
    u8 perm;
    struct sumivo_name_union name;
    struct sumivo_number_union mode;
    struct sumivo_number_union major;
    struct sumivo_number_union minor;
};

struct sumivo_mount_acl { // "file mount"
    struct sumivo_acl_info head;
    struct sumivo_name_union dev_name;
    struct sumivo_name_union dir_name;
    struct sumivo_name_union fs_type;
    struct sumivo_number_union flags;
};

struct sumivo_inet_acl { // "network inet "
    struct sumivo_acl_info head;
    u8 protocol; // socket type
    u8 perm;     // sumivo_network_acl_index bits
    struct sumivo_ipaddr_union address;
    struct sumivo_number_union port;
};

struct sumivo_unix_acl { // "network unix "
    struct sumivo_acl_info head;
    u8 protocol;
    u8 perm;
    struct sumivo_name_union name;
};

struct sumivo_env_acl { // "misc env "
    struct sumivo_acl_info head;
    const struct sumivo_path_info *env;
};

struct sumivo_task_acl { // "task manual_domain_transition "
    struct sumivo_acl_info head;
    const struct sumivo_path_info *domainname;
};

// ---------------------------------------------------------------- domains, namespaces, profiles

struct sumivo_profile {
    const struct sumivo_path_info *comment;
    u8 default_config;
    u8 config[SUMIVO_MAX_MAC_ENTRIES];
    unsigned int pref[SUMIVO_MAX_PREF];
};

struct sumivo_policy_namespace {
    struct sumivo_profile *profile_ptr[SUMIVO_MAX_PROFILES];
    struct list_head group_list[SUMIVO_MAX_GROUP];
    struct list_head policy_list[SUMIVO_MAX_POLICY];
    struct list_head acl_group[SUMIVO_MAX_ACL_GROUPS];
    struct list_head namespace_list;
    unsigned int profile_version;
    const char *name;
};

struct sumivo_domain_info {
    struct list_head list;
    struct list_head acl_info_list;
    const struct sumivo_path_info *domainname;
    struct sumivo_policy_namespace *ns;
    u8 profile;
    u8 group;
    bool is_deleted;
    bool flags[SUMIVO_MAX_DOMAIN_INFO_FLAGS];
    atomic_t users;
};

// ---------------------------------------------------------------- exception policy and managers

struct sumivo_transition_control {
    struct sumivo_acl_head head;
    u8 type;           // sumivo_transition_type_index
    bool is_last_name; // domainname is a program compared with a domain's last word
    const struct sumivo_path_info *domainname; // NULL: any
    const struct sumivo_path_info *program;    // NULL: any
};

struct sumivo_aggregator {
    struct sumivo_acl_head head;
    const struct sumivo_path_info *original_name;
    const struct sumivo_path_info *aggregated_name;
};

struct sumivo_manager {
    struct sumivo_acl_head head;
    const struct sumivo_path_info *manager; // domain name or program path
};

// ---------------------------------------------------------------- requests

struct sumivo_mini_stat {
    kuid_t uid;
    kgid_t gid;
    unsigned long ino;
    u16 mode;
    u32 dev;
    u32 rdev;
};

// Objects a condition may look at; the stats are taken on first use.
struct sumivo_obj_info {
    bool validate_done;
    bool stat_valid[SUMIVO_MAX_PATH_STAT];
    struct path path1;
    struct path path2;
    struct sumivo_mini_stat stat[SUMIVO_MAX_PATH_STAT];
    struct sumivo_path_info *symlink_target;
};

struct sumivo_execve;

struct sumivo_request_info {
    struct sumivo_obj_info *obj;
    struct sumivo_execve *ee;
    struct sumivo_domain_info *domain;
    union {
        struct {
            const struct sumivo_path_info *filename;
            const struct sumivo_path_info *matched_path; // policy name or group member that matched
            u8 operation;
        } path;
        struct {
            const struct sumivo_path_info *filename1;
            const struct sumivo_path_info *filename2;
            u8 operation;
        } path2;
        struct {
            const struct sumivo_path_info *filename;
            unsigned int mode;
            unsigned int major;
            unsigned int minor;
            u8 operation;
        } mkdev;
        struct {
            const struct sumivo_path_info *filename;
            unsigned long number;
            u8 operation;
        } path_number;
        struct {
            const struct sumivo_path_info *type;
            const struct sumivo_path_info *dir;
            const struct sumivo_path_info *dev;
            unsigned long flags;
            int need_dev; // -1 directory, 0 none, 1 block device
        } mount;
        struct {
            const u32 *address; // 4 or 16 bytes, network order
            u16 port;           // host order
            u8 protocol;
            u8 operation;
            bool is_ipv6;
        } inet_network;
        struct {
            const struct sumivo_path_info *address;
            u8 protocol;
            u8 operation;
        } unix_network;
        struct {
            const struct sumivo_path_info *name;
        } environ;
        struct {
            const struct sumivo_path_info *domainname;
        } task;
    } param;
    struct sumivo_acl_info *matched_acl;
    u8 param_type; // sumivo_acl_type
    bool granted;
    u8 retry;
    u8 profile;
    u8 mode;
    u8 type; // operation index
};

// What a policy line's parser works on.
struct sumivo_acl_param {
    char *data; // the unparsed rest of the line
    struct list_head *list;
    struct sumivo_policy_namespace *ns;
    bool is_delete;
};

// ---------------------------------------------------------------- program execution

struct sumivo_page_dump {
    struct page *page; // the page last made readable
    char *data;        // a 4096-byte copy of it
};

struct sumivo_execve {
    struct sumivo_request_info r;
    struct sumivo_obj_info obj;
    struct tovix_binprm *bprm;
    const struct sumivo_path_info *transition; // the granting entry's target, or NULL
    struct sumivo_page_dump dump;
    char *tmp; // SUMIVO_EXEC_TMPSIZE bytes for the new domain name
};

// ---------------------------------------------------------------- control files

struct sumivo_io_buffer {
    void (*read)(struct sumivo_io_buffer *head);
    int (*write)(struct sumivo_io_buffer *head);
    unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
    struct mutex io_sem;
    char *read_user_buf;
    size_t read_user_buf_avail;
    struct {
        struct list_head *ns;
        struct list_head *domain;
        struct list_head *group;
        struct list_head *acl;
        size_t avail;
        unsigned int step;
        unsigned int query_index;
        u16 index;
        u16 cond_index;
        u8 acl_group_index;
        u8 cond_step;
        u8 bit;
        u8 w_pos;
        bool eof;
        bool print_this_domain_only;
        bool print_transition_related_only;
        bool print_cond_part;
        const char *w[SUMIVO_MAX_IO_READ_QUEUE];
    } r;
    struct {
        struct sumivo_policy_namespace *ns;
        struct sumivo_domain_info *domain;
        size_t avail;
        bool is_delete;
    } w;
    char *read_buf;
    size_t readbuf_size;
    char *write_buf;
    size_t writebuf_size;
    enum sumivo_securityfs_interface_index type;
    u8 users;
    struct list_head list;
};

// ---------------------------------------------------------------- questions and the audit log

struct sumivo_query {
    struct list_head list;
    struct sumivo_domain_info *domain;
    char *query;
    size_t query_len; // text length plus the terminator
    unsigned int serial;
    u8 timer;  // seconds waited
    u8 answer; // 0 none, 1 allow, 3 retry, else reject
    u8 retry;
};

struct sumivo_log {
    struct list_head list;
    char *log;
    int size; // charged to the audit memory counter
};

// ---------------------------------------------------------------- keyword tables
// Each is defined by the file that owns the words.

extern const char *const sumivo_mac_keywords[SUMIVO_MAX_MAC_ENTRIES];                   // sumivo.cpp
extern const u8 sumivo_index2category[SUMIVO_MAX_MAC_INDEX];                              // sumivo.cpp
extern const char *const sumivo_category_keywords[SUMIVO_MAX_MAC_CATEGORY_INDEX];        // sumivo.cpp
extern const char *const sumivo_mode[SUMIVO_CONFIG_MAX_MODE];                             // sumivo.cpp
extern const char *const sumivo_memory_headers[SUMIVO_MAX_MEMORY_STAT];                  // memory.cpp
extern const char *const sumivo_pref_keywords[SUMIVO_MAX_PREF];                           // profile.cpp
extern const char *const sumivo_policy_headers[SUMIVO_MAX_POLICY_STAT];                   // profile.cpp
extern const char *const sumivo_dif[SUMIVO_MAX_DOMAIN_INFO_FLAGS];                        // policy_io.cpp
extern const char *const sumivo_transition_type[SUMIVO_MAX_TRANSITION_TYPE];              // policy_io.cpp
extern const char *const sumivo_group_name[SUMIVO_MAX_GROUP];                             // policy_io.cpp
extern const char *const sumivo_path_keyword[SUMIVO_MAX_PATH_OPERATION];                  // file.cpp
extern const char *const sumivo_mac_keywords_path2[SUMIVO_MAX_PATH2_OPERATION];           // file.cpp
extern const char *const sumivo_mac_keywords_path_number[SUMIVO_MAX_PATH_NUMBER_OPERATION]; // file.cpp
extern const char *const sumivo_mac_keywords_mkdev[SUMIVO_MAX_MKDEV_OPERATION];           // file.cpp
extern const u8 sumivo_p2mac[SUMIVO_MAX_PATH_OPERATION];                                  // file.cpp
extern const u8 sumivo_pp2mac[SUMIVO_MAX_PATH2_OPERATION];                                // file.cpp
extern const u8 sumivo_pn2mac[SUMIVO_MAX_PATH_NUMBER_OPERATION];                          // file.cpp
extern const u8 sumivo_pnnn2mac[SUMIVO_MAX_MKDEV_OPERATION];                              // file.cpp
extern const char *const sumivo_mounts[7];                                                // mount.cpp
extern const char *const sumivo_proto_keyword[6];                                         // network.cpp
extern const char *const sumivo_socket_keyword[SUMIVO_MAX_NETWORK_OPERATION];             // network.cpp
extern const char *const sumivo_condition_keyword[SUMIVO_MAX_CONDITION_KEYWORD];          // condition.cpp

// ---------------------------------------------------------------- globals

extern struct sumivo_domain_info sumivo_kernel_domain;
extern struct sumivo_policy_namespace sumivo_kernel_namespace;
extern struct list_head sumivo_domain_list;
extern struct list_head sumivo_namespace_list;
extern struct list_head sumivo_condition_list;
extern struct list_head sumivo_name_list[SUMIVO_MAX_HASH];
extern bool sumivo_policy_loaded;
extern bool sumivo_namespace_enabled;
extern struct mutex sumivo_policy_lock;
extern struct srcu_struct sumivo_ss;
extern unsigned int sumivo_memory_used[SUMIVO_MAX_MEMORY_STAT];
extern unsigned int sumivo_memory_quota[SUMIVO_MAX_MEMORY_STAT];
extern struct security_operations sumivo_security_ops;
// Every open control file's buffer (gc.cpp).
extern struct list_head sumivo_io_buffer_list;
extern spinlock_t sumivo_io_buffer_list_lock;

// ---------------------------------------------------------------- core (sumivo.cpp)

// The domain of the current task (effective credential).
struct sumivo_domain_info *sumivo_domain(void);
// The domain of another task (its real credential); the caller holds a
// reference on the task and stays inside an SRCU read section of
// sumivo_ss while it uses the domain.
struct sumivo_domain_info *sumivo_task_domain(struct task_struct *task);
// The domain a credential points at (NULL during an exec's transition).
static inline struct sumivo_domain_info *sumivo_cred_domain(const struct cred *cred);

// Clears r, fills domain (current when NULL), profile, type and mode;
// returns the mode.
int sumivo_init_request_info(struct sumivo_request_info *r, struct sumivo_domain_info *domain, const u8 index);
// Mode of an operation in a profile: disabled until the policy is loaded.
int sumivo_get_mode(const struct sumivo_policy_namespace *ns, const u8 profile, const u8 index);
// The namespace's profile, or the all-zero profile when undefined.
struct sumivo_profile *sumivo_profile(const struct sumivo_policy_namespace *ns, const u8 profile);
// Matches r against the domain's ACLs, then its ACL group: sets granted
// and matched_acl.
void sumivo_check_acl(struct sumivo_request_info *r,
                      bool (*check_entry)(struct sumivo_request_info *, const struct sumivo_acl_info *));
bool sumivo_condition(struct sumivo_request_info *r, const struct sumivo_condition *cond);
// The same scan with the kind's matcher inlined, for the checks every
// file operation makes: a domain of many entries costs a few
// instructions an entry rather than a call.
template <typename Match>
static inline void sumivo_check_acl_with(struct sumivo_request_info *r, Match check_entry)
{
    const struct sumivo_domain_info *domain = r->domain;
    const struct list_head *lists[2] = {&domain->acl_info_list, &domain->ns->acl_group[domain->group]};
    const u8 type = r->param_type;
    for (const struct list_head *list : lists) {
        struct sumivo_acl_info *ptr;
        list_for_each_entry_rcu(ptr, list, list)
        {
            if (READ_ONCE(ptr->is_deleted) || ptr->type != type || !check_entry(r, ptr) ||
                !sumivo_condition(r, ptr->cond))
                continue;
            r->matched_acl = ptr;
            r->granted = true;
            return;
        }
    }
    r->granted = false;
}
// Adds (revives) or deletes a non-ACL element: 0, -ENOMEM, -ENOENT.
int sumivo_update_policy(struct sumivo_acl_head *new_entry, const int size, struct sumivo_acl_param *param,
                         bool (*check_duplicate)(const struct sumivo_acl_head *, const struct sumivo_acl_head *));
// Adds or deletes an ACL entry (parsing a trailing condition first):
// 0, -EINVAL, -ENOMEM, -ENOENT.  merge: adds or removes permission bits
// and returns true when none is left.
int sumivo_update_domain(struct sumivo_acl_info *new_entry, const int size, struct sumivo_acl_param *param,
                         bool (*check_duplicate)(const struct sumivo_acl_info *, const struct sumivo_acl_info *),
                         bool (*merge_duplicate)(struct sumivo_acl_info *, struct sumivo_acl_info *, const bool));
// Readies an empty namespace (lists, profile version) and appends it to
// sumivo_namespace_list; under sumivo_policy_lock (or at start-up).
void sumivo_init_policy_namespace(struct sumivo_policy_namespace *ns);
// Drops the references an ACL entry's condition and body hold (by kind).
void sumivo_del_acl(struct sumivo_acl_info *acl);

// Set by the other files' owners: their hook slots.
void sumivo_install_exec_hooks(struct security_operations *ops); // domain.cpp
void sumivo_install_file_hooks(struct security_operations *ops); // file.cpp

// Test image only (defined with the kernel suites): defines profile 0 of
// the kernel namespace if missing and marks the policy loaded, as the
// loader's end would.
void sumivo_test_activate(void);

// ---------------------------------------------------------------- memory (memory.cpp)

// Counts ptr's allocated size against the policy quota: false (with the
// out-of-memory warning) when ptr is NULL or the quota is exceeded.
bool sumivo_memory_ok(void *ptr);
// A zeroed, accounted copy of data (whose bytes are then zeroed), or NULL.
void *sumivo_commit_ok(void *data, const unsigned int size);
// "ERROR: Out of memory at %s." once in a row per task.  Before the policy
// is loaded a refused policy allocation (fatal) stops the kernel; a name
// that could not be built (fatal false) only fails its own check.
void sumivo_warn_oom(const char *function, bool fatal = true);
// The shared name of a string, with a reference; NULL on failure.
const struct sumivo_path_info *sumivo_get_name(const char *name);
// Drop references; NULL is ignored.
void sumivo_put_name(const struct sumivo_path_info *name);
void sumivo_put_condition(struct sumivo_condition *cond);
void sumivo_put_group(struct sumivo_group *group);
// Sets up the shared-name store and the kernel namespace and domain.
void sumivo_mm_init(void);

// ---------------------------------------------------------------- garbage collector (gc.cpp)

// Registers (open) or unregisters (close) a control file's buffer; a
// close of a file opened for writing starts a collection pass.
void sumivo_notify_gc(struct sumivo_io_buffer *head, const bool is_register);
// One collection pass (the body of the "GC for Sumivo" thread): 0, or
// -EBUSY when another pass was running (this one then did nothing).
int sumivo_gc_thread(void *unused);
// Collector threads started so far (the kernel suites count them).
extern atomic_t sumivo_gc_threads_started;

// ---------------------------------------------------------------- inline

#include <tovix/cred.h>

static inline struct sumivo_domain_info *sumivo_cred_domain(const struct cred *cred)
{
    return static_cast<struct sumivo_domain_info *>(cred->security);
}

static inline void sumivo_get_domain(struct sumivo_domain_info *domain)
{
    if (domain)
        atomic_inc(&domain->users);
}

static inline void sumivo_put_domain(struct sumivo_domain_info *domain)
{
    if (domain)
        atomic_dec(&domain->users);
}

// Same word: equal hash and string (pointer equality for shared names).
static inline bool sumivo_pathcmp_equal(const struct sumivo_path_info *a, const struct sumivo_path_info *b)
{
    return a == b || (a->hash == b->hash && !strcmp(a->name, b->name));
}
