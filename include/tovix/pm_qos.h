// Power-management quality of service: requirements that drivers, user
// programs and devices state, and the strictest one in force.
//
// A constraints record keeps every active request in a list sorted by
// value and one aggregate (`target_value`): the smallest request for a
// minimum class, the largest for a maximum class, `no_constraint_value`
// while nobody asks.  The aggregate is written under `pm_qos_lock`
// (interrupts off) and read without it.  When it changes the record's
// notifier chain runs, outside the lock: callers of the request calls
// must be able to sleep.
//
// System classes (cpu_dma_latency, network_latency, network_throughput)
// are served by kernel/power/qos.cpp; per-device constraints (resume
// latency, latency tolerance, flags) by drivers/base/power/qos.cpp on the
// same engine.
#pragma once

#include <tovix/list.h>
#include <tovix/notifier.h>
#include <tovix/plist.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct device;

enum {
    PM_QOS_RESERVED = 0,
    PM_QOS_CPU_DMA_LATENCY = 1,
    PM_QOS_NETWORK_LATENCY = 2,
    PM_QOS_NETWORK_THROUGHPUT = 3,
    PM_QOS_NUM_CLASSES = 4,
};

// A requested value of -1 stands for the class default.
constexpr s32 PM_QOS_DEFAULT_VALUE = -1;
constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000 * 1000 * 1000;
constexpr s32 PM_QOS_NETWORK_LAT_DEFAULT_VALUE = 2000 * 1000 * 1000;
constexpr s32 PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE = 0;
constexpr s32 PM_QOS_RESUME_LATENCY_DEFAULT_VALUE = 0;
constexpr s32 PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE = 0;
constexpr s32 PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT = -1;
// The "any" of the latency-tolerance file.
constexpr s32 PM_QOS_LATENCY_ANY = 0x7FFFFFFF;

// Device flags: bit 0 keeps the device powered, bit 1 keeps remote wakeup.
constexpr s32 PM_QOS_FLAG_NO_POWER_OFF = 1 << 0;
constexpr s32 PM_QOS_FLAG_REMOTE_WAKEUP = 1 << 1;

enum pm_qos_type {
    PM_QOS_UNITIALIZED = 0,
    PM_QOS_MAX = 1, // the largest request wins
    PM_QOS_MIN = 2, // the smallest request wins
};

enum pm_qos_req_action {
    PM_QOS_ADD_REQ = 0,
    PM_QOS_UPDATE_REQ = 1,
    PM_QOS_REMOVE_REQ = 2,
};

struct pm_qos_constraints {
    struct plist_head list;
    s32 target_value; // read without the lock
    s32 default_value;
    s32 no_constraint_value;
    enum pm_qos_type type;
    struct blocking_notifier_head *notifiers; // may be null
};

struct pm_qos_request {
    struct plist_node node; // prio is the requested value
    int pm_qos_class;       // 0: not active
    struct delayed_work work; // reverts a timed update
};

struct pm_qos_flags_request {
    struct list_head node;
    s32 flags;
};

struct pm_qos_flags {
    struct list_head list;
    s32 effective_flags; // the union of every request's flags
};

// ---- Per-device constraints.

enum dev_pm_qos_req_type {
    DEV_PM_QOS_RESUME_LATENCY = 1,
    DEV_PM_QOS_LATENCY_TOLERANCE = 2,
    DEV_PM_QOS_FLAGS = 3,
};

enum pm_qos_flags_status {
    PM_QOS_FLAGS_UNDEFINED = -1,
    PM_QOS_FLAGS_NONE = 0,
    PM_QOS_FLAGS_SOME = 1,
    PM_QOS_FLAGS_ALL = 2,
};

struct dev_pm_qos_request {
    enum dev_pm_qos_req_type type;
    union {
        struct plist_node pnode;
        struct pm_qos_flags_request flr;
    } data;
    struct device *dev; // active while set
};

struct dev_pm_qos {
    struct pm_qos_constraints resume_latency;
    struct pm_qos_constraints latency_tolerance;
    struct pm_qos_flags flags;
    struct dev_pm_qos_request *resume_latency_req;
    struct dev_pm_qos_request *latency_tolerance_req;
    struct dev_pm_qos_request *flags_req;
};

extern "C" {

// Guards every list and aggregate of system and device constraints.
extern spinlock_t pm_qos_lock;

// ---- The aggregation engine.
// 1 if the aggregate changed, 0 if not.
int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
                         int value);
// Whether the effective flags changed.
bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
                         enum pm_qos_req_action action, s32 val);
s32 pm_qos_read_value(struct pm_qos_constraints *c);

// ---- System classes.  Every call accepts a null request and does nothing.
int pm_qos_request(int pm_qos_class);
int pm_qos_request_active(struct pm_qos_request *req);
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request *req);
int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier);
int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier);

// ---- Device constraints.  Calls without leading underscores take
// dev_pm_qos_mtx themselves.
int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
                           s32 value);
int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value);
int dev_pm_qos_remove_request(struct dev_pm_qos_request *req);
int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
                                    enum dev_pm_qos_req_type type, s32 value);
int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_add_global_notifier(struct notifier_block *notifier);
int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier);
// The resume-latency aggregate, 0 without constraints; the underscored
// form expects the device's power lock held.
s32 __dev_pm_qos_read_value(struct device *dev);
s32 dev_pm_qos_read_value(struct device *dev);
enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask);
enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask);
void dev_pm_qos_constraints_destroy(struct device *dev);

// The requests behind the power/ files.
int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value);
void dev_pm_qos_hide_latency_limit(struct device *dev);
int dev_pm_qos_expose_flags(struct device *dev, s32 value);
void dev_pm_qos_hide_flags(struct device *dev);
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set);
s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev);
int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val);
// The values of the exposed requests, as the power/ files show them; the
// caller knows the request is exposed.
s32 dev_pm_qos_requested_resume_latency(struct device *dev);
s32 dev_pm_qos_requested_flags(struct device *dev);

} // extern "C"

static inline bool dev_pm_qos_request_active(struct dev_pm_qos_request *req) { return req->dev != nullptr; }
