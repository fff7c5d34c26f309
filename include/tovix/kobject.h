// Reference-counted kernel objects.  A larger object embeds a kobject and
// gives it a kobj_type whose release frees the container when the last
// reference goes: kobject_init sets the count to 1, kobject_get and
// kobject_put move it, and the put that reaches zero calls release.
//
// What exists so far is that reference half.  Names, parents in a
// hierarchy, ksets, sysfs directories and uevents come with the device
// model; the fields they use are here so that the record keeps its shape,
// and nothing sets them yet (parent and name stay null unless the owner
// sets them itself).
#pragma once

#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/types.h>

struct attribute;
struct kernfs_node;
struct kobj_ns_type_operations;
struct kobject;
struct kset;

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

extern "C" {
// ---- lib/kobject.cpp
// Count 1, no membership, the given type; a null object or type is
// reported (with a stack dump) and ignored.
void kobject_init(struct kobject *kobj, struct kobj_type *ktype);
// Takes a reference the caller may hand on; null is passed through.
struct kobject *kobject_get(struct kobject *kobj);
// Drops a reference (null is ignored); the last calls the type's release,
// then frees the name.
void kobject_put(struct kobject *kobj);
}

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
