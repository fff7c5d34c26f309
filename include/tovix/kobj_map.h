// The device-number map: which object serves a device number.  One map
// covers a whole number space (character devices have one).  Owners enter
// ranges of numbers with a probe; a lookup asks the owner of the narrowest
// range that holds the number, and a base probe given at creation answers
// for every number nobody claimed.
//
// All three operations take the mutex the creator supplied and may sleep;
// probes and lock callbacks run as described below.
#pragma once

#include <tovix/types.h>

struct kobject;
struct kobj_map;
struct module;
struct mutex;

// The object for dev, or null; *index holds dev's offset in the range.
// Called without the map's mutex.
typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);
// A negative result refuses the range for this lookup.  Called with the
// map's mutex held: it must not use the map.
typedef int kobj_lock_t(dev_t dev, void *data);

extern "C" {
// ---- drivers/base/map.cpp
// A map whose every number first falls to base_probe; null when out of memory.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
// Enters [dev, dev + range) with its probe, optional lock callback and
// data: 0 or -ENOMEM.
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *owner, kobj_probe_t *probe,
             kobj_lock_t *lock, void *data);
// Removes what kobj_map entered with exactly this dev and range.
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
// The object for dev from the narrowest range whose probe answers, or null.
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
}
