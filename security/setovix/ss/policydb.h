// The SETovix policy database: the in-memory form of one binary policy
// image, its reader, its writer and its teardown.
//
// A `policydb` is built by `policydb_read` from an image held in memory
// (the setovixfs "load" buffer, or a test's bytes), then only read while it
// is the active policy; the security server serialises loads and holds its
// policy lock around every use.  Nothing here takes a lock.  Reading and
// destruction may sleep (they yield between tables); the writer never
// allocates.
//
// The image cursor (`policy_file`) is shared with the container readers
// and writers (bitmaps, rule tables, conditional lists): they all move it
// through `next_entry` and `put_entry` below, which never touch a byte
// outside the cursor's range.
#pragma once

#include <tovix/errno.h>
#include <tovix/flex_array.h>
#include <tovix/string.h>
#include <tovix/types.h>

#include "../include/security.h"
#include "avtab.h"
#include "conditional.h"
#include "context.h"
#include "ebitmap.h"
#include "hashtab.h"
#include "mls_types.h"
#include "symtab.h"

struct sidtab;

// ---- Image constants

constexpr u32 POLICYDB_MAGIC = 0xf97cff8c;
constexpr char POLICYDB_STRING[] = "SE Tovix";
constexpr u32 POLICYDB_STRING_LEN = 8;

constexpr u32 POLICYDB_VERSION_BASE = 15;
constexpr u32 POLICYDB_VERSION_BOOL = 16;
constexpr u32 POLICYDB_VERSION_IPV6 = 17;
constexpr u32 POLICYDB_VERSION_NLCLASS = 18;
constexpr u32 POLICYDB_VERSION_MLS = 19;
constexpr u32 POLICYDB_VERSION_AVTAB = 20;
constexpr u32 POLICYDB_VERSION_RANGETRANS = 21;
constexpr u32 POLICYDB_VERSION_POLCAP = 22;
constexpr u32 POLICYDB_VERSION_PERMISSIVE = 23;
constexpr u32 POLICYDB_VERSION_BOUNDARY = 24;
constexpr u32 POLICYDB_VERSION_FILENAME_TRANS = 25;
constexpr u32 POLICYDB_VERSION_ROLETRANS = 26;
constexpr u32 POLICYDB_VERSION_NEW_OBJECT_DEFAULTS = 27;
constexpr u32 POLICYDB_VERSION_DEFAULT_TYPE = 28;
constexpr u32 POLICYDB_VERSION_CONSTRAINT_NAMES = 29;
constexpr u32 POLICYDB_VERSION_MIN = POLICYDB_VERSION_BASE;
constexpr u32 POLICYDB_VERSION_MAX = POLICYDB_VERSION_CONSTRAINT_NAMES;
// The oldest version the writer produces.
constexpr u32 POLICYDB_VERSION_WRITE_MIN = POLICYDB_VERSION_AVTAB;

// Config word of the header.
constexpr u32 POLICYDB_CONFIG_MLS = 1;
constexpr u32 REJECT_UNKNOWN = 2;
constexpr u32 ALLOW_UNKNOWN = 4;

// Symbol tables, in image order.
constexpr unsigned int SYM_COMMONS = 0;
constexpr unsigned int SYM_CLASSES = 1;
constexpr unsigned int SYM_ROLES = 2;
constexpr unsigned int SYM_TYPES = 3;
constexpr unsigned int SYM_USERS = 4;
constexpr unsigned int SYM_BOOLS = 5;
constexpr unsigned int SYM_LEVELS = 6;
constexpr unsigned int SYM_CATS = 7;
constexpr unsigned int SYM_NUM = 8;

// Object-context kinds, in image order.
constexpr unsigned int OCON_ISID = 0;   // initial SIDs
constexpr unsigned int OCON_FS = 1;     // file systems (superblock and default file context)
constexpr unsigned int OCON_PORT = 2;   // port ranges
constexpr unsigned int OCON_NETIF = 3;  // network interfaces
constexpr unsigned int OCON_NODE = 4;   // IPv4 nodes
constexpr unsigned int OCON_FSUSE = 5;  // fs_use behaviours
constexpr unsigned int OCON_NODE6 = 6;  // IPv6 nodes
constexpr unsigned int OCON_NUM = 7;

// fs_use behaviours (SECURITY_FS_USE_* come with the server's interface):
// the highest one an image may name.
constexpr u32 SECURITY_FS_USE_MAX = SECURITY_FS_USE_NATIVE;

// Constraint expression element types (postfix).
constexpr u32 CEXPR_NOT = 1;
constexpr u32 CEXPR_AND = 2;
constexpr u32 CEXPR_OR = 3;
constexpr u32 CEXPR_ATTR = 4;
constexpr u32 CEXPR_NAMES = 5;
// Attribute codes.
constexpr u32 CEXPR_USER = 1;
constexpr u32 CEXPR_ROLE = 2;
constexpr u32 CEXPR_TYPE = 4;
constexpr u32 CEXPR_TARGET = 8;
constexpr u32 CEXPR_XTARGET = 16;  // the extra target: validatetrans only
constexpr u32 CEXPR_L1L2 = 32;
constexpr u32 CEXPR_L1H2 = 64;
constexpr u32 CEXPR_H1L2 = 128;
constexpr u32 CEXPR_H1H2 = 256;
constexpr u32 CEXPR_L1H1 = 512;
constexpr u32 CEXPR_L2H2 = 1024;
// Operators.
constexpr u32 CEXPR_EQ = 1;
constexpr u32 CEXPR_NEQ = 2;
constexpr u32 CEXPR_DOM = 3;
constexpr u32 CEXPR_DOMBY = 4;
constexpr u32 CEXPR_INCOMP = 5;
// Operands an expression may hold on its stack.
constexpr int CEXPR_MAXDEPTH = 5;

// Class defaults.
constexpr u8 DEFAULT_SOURCE = 1;
constexpr u8 DEFAULT_TARGET = 2;
constexpr u8 DEFAULT_SOURCE_LOW = 1;
constexpr u8 DEFAULT_SOURCE_HIGH = 2;
constexpr u8 DEFAULT_SOURCE_LOW_HIGH = 3;
constexpr u8 DEFAULT_TARGET_LOW = 4;
constexpr u8 DEFAULT_TARGET_HIGH = 5;
constexpr u8 DEFAULT_TARGET_LOW_HIGH = 6;

// Type properties word (versions 24 on).
constexpr u32 TYPEDATUM_PROPERTY_PRIMARY = 1;
constexpr u32 TYPEDATUM_PROPERTY_ATTRIBUTE = 2;

// The role every object has; created before the image is read.
constexpr u32 OBJECT_R_VAL = 1;
constexpr char OBJECT_R[] = "object_r";

// Deepest bounds chain: a fourth hop is refused.
constexpr int POLICYDB_BOUNDS_MAXDEPTH = 4;

// ---- Symbol records

struct perm_datum {
    u32 value;  // 1..32: the permission's bit is 1 << (value - 1)
};

struct common_datum {
    u32 value;
    struct symtab permissions;
};

struct type_set;

struct constraint_expr {
    u32 expr_type;  // CEXPR_NOT .. CEXPR_NAMES
    u32 attr;       // CEXPR_USER ... for attribute and names elements
    u32 op;         // CEXPR_EQ ...
    struct ebitmap names;         // names elements: value - 1 of each name
    struct type_set *type_names;  // names elements from version 29 on, else null
    struct constraint_expr *next;
};

struct constraint_node {
    u32 permissions;  // permission bits the constraint covers
    struct constraint_expr *expr;
    struct constraint_node *next;
};

struct class_datum {
    u32 value;
    char *comkey;  // name of its common, or null
    struct common_datum *comdatum;
    struct symtab permissions;
    struct constraint_node *constraints;
    struct constraint_node *validatetrans;
    u8 default_user;
    u8 default_role;
    u8 default_range;
    u8 default_type;
};

struct role_datum {
    u32 value;
    u32 bounds;  // value of the bounding role, 0 for none
    struct ebitmap dominates;
    struct ebitmap types;  // type value - 1
};

struct type_datum {
    u32 value;
    u32 bounds;  // value of the bounding type, 0 for none
    u8 primary;  // 0 for an alias, which shares its type's value
    u8 attribute;
};

struct user_datum {
    u32 value;
    u32 bounds;
    struct ebitmap roles;  // role value - 1
    struct mls_range range;
    struct mls_level dfltlevel;
};

// cond_bool_datum comes from conditional.h.

struct level_datum {
    struct mls_level *level;
    u8 isalias;
};

struct cat_datum {
    u32 value;
    u8 isalias;
};

// Types named by a constraint (kept to write the image back; decisions use
// the expression's `names`).
struct type_set {
    struct ebitmap types;
    struct ebitmap negset;
    u32 flags;
};

// ---- Rules and object contexts

struct role_trans {
    u32 role;
    u32 type;
    u32 tclass;
    u32 new_role;
    struct role_trans *next;
};

struct role_allow {
    u32 role;
    u32 new_role;
    struct role_allow *next;
};

// Key of the filename-transition table.
struct filename_trans {
    u32 stype;
    u32 ttype;
    u16 tclass;
    char *name;
};

struct filename_trans_datum {
    u32 otype;
};

// Key of the range-transition table; the datum is a `mls_range`.
struct range_trans {
    u32 source_type;
    u32 target_type;
    u32 target_class;
};

struct ocontext {
    union {
        char *name;  // OCON_FS, OCON_NETIF, OCON_FSUSE, genfs path prefix
        struct {
            u8 protocol;
            u16 low_port;
            u16 high_port;
        } port;  // OCON_PORT
        struct {
            u32 addr;  // network byte order, as stored in the image
            u32 mask;
        } node;  // OCON_NODE
        struct {
            u32 addr[4];
            u32 mask[4];
        } node6;  // OCON_NODE6
    } u;
    union {
        u32 sclass;    // genfs entries: the class, 0 for all
        u32 behavior;  // OCON_FSUSE
    } v;
    struct context context[2];  // second one: OCON_FS default file, OCON_NETIF message
    u32 sid[2];                 // OCON_ISID: the SID number; others computed on first use
    struct ocontext *next;
};

struct genfs {
    char *fstype;
    struct ocontext *head;  // longest path first
    struct genfs *next;     // sorted by fstype
};

// ---- The database

struct policydb {
    int mls_enabled;

    struct symtab symtab[SYM_NUM];
    // Value - 1 -> name, one flexible array of char * per table.
    struct flex_array *sym_val_to_name[SYM_NUM];

    struct class_datum **class_val_to_struct;
    struct role_datum **role_val_to_struct;
    struct user_datum **user_val_to_struct;
    struct flex_array *type_val_to_struct_array;  // of struct type_datum *

    struct avtab te_avtab;

    struct role_trans *role_tr;

    struct ebitmap filename_trans_ttypes;  // bit = target type value
    struct hashtab *filename_trans;        // filename_trans -> filename_trans_datum

    struct cond_bool_datum **bool_val_to_struct;
    struct avtab te_cond_avtab;
    struct cond_node *cond_list;

    struct role_allow *role_allow;

    struct ocontext *ocontexts[OCON_NUM];
    struct genfs *genfs;

    struct hashtab *range_tr;  // range_trans -> mls_range

    struct flex_array *type_attr_map_array;  // of struct ebitmap, per type value - 1

    struct ebitmap policycaps;
    struct ebitmap permissive_map;  // bit = type value

    size_t len;  // size of the loaded image (set by the loader)
    u32 policyvers;
    unsigned int reject_unknown : 1;
    unsigned int allow_unknown : 1;
    u16 process_class;
    u32 process_trans_perms;
};

// The image cursor: `data` is the next byte, `len` the bytes left.  For
// the writer, a null `data` counts the bytes without storing them.
struct policy_file {
    char *data;
    size_t len;
};

// Copies `bytes` bytes of the image into `buf` and advances; -EINVAL when
// fewer remain (nothing is copied then).
static inline int next_entry(void *buf, struct policy_file *fp, size_t bytes)
{
    if (bytes > fp->len)
        return -EINVAL;
    memcpy(buf, fp->data, bytes);
    fp->data += bytes;
    fp->len -= bytes;
    return 0;
}

// Appends `bytes` bytes to the image being written; -EINVAL when the
// buffer has no room for them (nothing is written then).
static inline int put_entry(const void *buf, size_t bytes, struct policy_file *fp)
{
    if (bytes > fp->len)
        return -EINVAL;
    if (fp->data) {
        memcpy(fp->data, buf, bytes);
        fp->data += bytes;
    }
    fp->len -= bytes;
    return 0;
}

// What the table writers get through hashtab_map: the cursor and the
// database being written.
struct policy_data {
    struct policy_file *fp;
    struct policydb *p;
};

// The name of value `element_nr` + 1 of symbol table `sym_num`.
static inline char *sym_name(struct policydb *p, unsigned int sym_num, unsigned int element_nr)
{
    return static_cast<char *>(flex_array_get_ptr(p->sym_val_to_name[sym_num], element_nr));
}

// The type record of type value `element_nr` + 1.
static inline struct type_datum *policydb_type_val(struct policydb *p, unsigned int element_nr)
{
    return static_cast<struct type_datum *>(flex_array_get_ptr(p->type_val_to_struct_array, element_nr));
}

// The attribute bitmap of type value `element_nr` + 1 (it holds the type itself).
static inline struct ebitmap *policydb_type_attr_map(struct policydb *p, unsigned int element_nr)
{
    return static_cast<struct ebitmap *>(flex_array_get(p->type_attr_map_array, element_nr));
}

// What each version's image holds: its symbol-table and object-context counts.
struct policydb_compat_info {
    u32 version;
    u32 sym_num;
    u32 ocon_num;
};
// The entry of `version`, or null outside 15..29.
const struct policydb_compat_info *policydb_lookup_compat(u32 version);

extern "C" {

// Reads a whole image from `fp` into `p` (which need not be initialised):
// 0, or -EINVAL / -ENOMEM / -EEXIST with `p` destroyed and empty.  A read
// database has a name and record for every value 1..nprim of every table
// (more values than entries, holes and shared values are refused), and
// every bit of a role's, user's or type's bitmap and of the permissive map
// names an existing value, so lookups by value never come back empty.
int policydb_read(struct policydb *p, struct policy_file *fp);
// Frees everything `p` holds; may sleep.  `p` is left zeroed.
void policydb_destroy(struct policydb *p);
// Writes the image of `p` (versions 20 on): 0 or -EINVAL (older version,
// or the buffer is too small; nothing past the buffer is touched).
int policydb_write(struct policydb *p, struct policy_file *fp);
// Bytes `policydb_write` produces for `p` (0 when it would refuse).  Can
// exceed `len`: the pre-created "object_r" and each type's own attribute
// bit are written even when the loaded image lacked them.
size_t policydb_write_len(struct policydb *p);
// Fills the SID table `s` with the initial-SID contexts: 0, or the error
// with `s` destroyed again.
int policydb_load_isids(struct policydb *p, struct sidtab *s);

// Value checks: 1 when valid.
int policydb_context_isvalid(struct policydb *p, struct context *c);
int policydb_class_isvalid(struct policydb *p, unsigned int klass);
int policydb_role_isvalid(struct policydb *p, unsigned int role);
int policydb_type_isvalid(struct policydb *p, unsigned int type);

// Class value of `name`, or 0.
u16 string_to_security_class(struct policydb *p, const char *name);
// Permission bit of `name` in class `tclass` (its common first), or 0.
u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name);

// MLS levels and ranges in the image's encoding (used by the container
// readers too).
int mls_read_level(struct mls_level *lp, struct policy_file *fp);
int mls_read_range_helper(struct mls_range *r, struct policy_file *fp);
int mls_write_level(struct mls_level *l, struct policy_file *fp);
int mls_write_range_helper(struct mls_range *r, struct policy_file *fp);

}  // extern "C"
