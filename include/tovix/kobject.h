// Reference-counted, named kernel objects with a parent.  A larger object
// embeds a kobject and gives it a kobj_type whose release frees the
// container when the last reference goes: kobject_init sets the count to
// 1, kobject_get and kobject_put move it, and the put that reaches zero
// calls release (after the automatic "remove" event and delete, when the
// object was still announced or added).
//
// A kset is a kobject that keeps a list of members and the event rules
// that apply to them.  Adding an object names it, links it under its
// parent (or its kset) and makes its sysfs directory (`sd`) with the
// type's default attributes.
#pragma once

#include <tovix/compiler.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/stdarg.h>
#include <tovix/sysfs.h>
#include <tovix/types.h>

struct kernfs_node;
struct kobj_ns_type_operations;
struct kobject;
struct kset;
struct sock;

struct sysfs_ops {
    ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

struct kobj_type {
    // Frees the object that embeds the kobject; called by the last put.
    void (*release)(struct kobject *kobj);
    const struct sysfs_ops *sysfs_ops;
    struct attribute **default_attrs;
    const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
    // The object's namespace tag ("namespace" is a keyword here).
    const void *(*namespace_)(struct kobject *kobj);
};

struct kobject {
    const char *name; // owned by the object, freed after release
    struct list_head entry;
    struct kobject *parent;
    struct kset *kset;
    struct kobj_type *ktype;
    struct kernfs_node *sd;
    struct kref kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};

// ---- events (lib/kobject_uevent.cpp)

enum kobject_action {
    KOBJ_ADD = 0,
    KOBJ_REMOVE = 1,
    KOBJ_CHANGE = 2,
    KOBJ_MOVE = 3,
    KOBJ_ONLINE = 4,
    KOBJ_OFFLINE = 5,
    KOBJ_MAX = 6,
};

constexpr int UEVENT_NUM_ENVP = 32;
constexpr int UEVENT_BUFFER_SIZE = 2048;
constexpr int UEVENT_HELPER_PATH_LEN = 256;

struct kobj_uevent_env {
    char *argv[3];
    // One slot beyond the 32 variables keeps the array ended by NULL.
    char *envp[UEVENT_NUM_ENVP + 1];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_ops {
    int (*const filter)(struct kset *kset, struct kobject *kobj);
    const char *(*const name)(struct kset *kset, struct kobject *kobj);
    int (*const uevent)(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kset {
    struct list_head list;
    spinlock_t list_lock;
    struct kobject kobj;
    const struct kset_uevent_ops *uevent_ops;
};

struct kobj_attribute {
    struct attribute attr;
    ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};

enum kobj_ns_type {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET = 1,
    KOBJ_NS_TYPES = 2,
};

struct kobj_ns_type_operations {
    enum kobj_ns_type type;
    bool (*current_may_mount)(void);
    void *(*grab_current_ns)(void);
    const void *(*netlink_ns)(struct sock *sk);
    const void *(*initial_ns)(void);
    void (*drop_ns)(void *);
};

extern "C" {
// ---- lib/kobject.cpp
// Count 1, no membership, the given type; a null object or type is
// reported (with a stack dump) and ignored.
void kobject_init(struct kobject *kobj, struct kobj_type *ktype);
__printf(3, 4) int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...);
__printf(4, 5) int kobject_init_and_add(struct kobject *kobj, struct kobj_type *ktype, struct kobject *parent,
                                        const char *fmt, ...);
struct kobject *kobject_create(void);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
__printf(2, 3) int kobject_set_name(struct kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);
// Takes a reference the caller may hand on; null is passed through.
struct kobject *kobject_get(struct kobject *kobj);
// Drops a reference (null is ignored); the last calls the type's release,
// then frees the name.
void kobject_put(struct kobject *kobj);
// Out of sysfs and the kset, parent reference dropped; still allocated.
void kobject_del(struct kobject *kobj);
int kobject_rename(struct kobject *kobj, const char *new_name);
int kobject_move(struct kobject *kobj, struct kobject *new_parent);
// "/a/b/c" in a new allocation the caller frees; NULL when an ancestor
// has no name.
char *kobject_get_path(struct kobject *kobj, gfp_t flag);
const void *kobject_namespace(struct kobject *kobj);

void kset_init(struct kset *k);
int kset_register(struct kset *k);
void kset_unregister(struct kset *k);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u, struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent);
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

extern const struct sysfs_ops kobj_sysfs_ops;
// /sys/firmware, made by the device model's start-up.
extern struct kobject *firmware_kobj;
// /sys/kernel (kernel/ksysfs.cpp).
extern struct kobject *kernel_kobj;
// /sys/kernel/mm (mm/hugetlb.cpp).
extern struct kobject *mm_kobj;

// ---- lib/kobject_uevent.cpp
extern u64 uevent_seqnum;
extern char uevent_helper[];
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
__printf(2, 3) int add_uevent_var(struct kobj_uevent_env *env, const char *fmt, ...);
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
}

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
static inline struct kobj_type *get_ktype(struct kobject *kobj) { return kobj->ktype; }
static inline struct kset *to_kset(struct kobject *kobj) { return kobj ? container_of(kobj, struct kset, kobj) : nullptr; }
static inline struct kset *kset_get(struct kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(struct kset *k) { kobject_put(&k->kobj); }
