// Kernel log dumpers: crash recorders that copy the tail of the kernel log
// somewhere that survives a panic or an oops.  A dumper is called with the
// reason and, while its `dump` runs, fetches lines with the iterator below.
#pragma once

#include <tovix/compiler.h>
#include <tovix/list.h>
#include <tovix/types.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_RESTART = 4,
    KMSG_DUMP_HALT = 5,
    KMSG_DUMP_POWEROFF = 6,
};

struct kmsg_dumper {
    struct list_head list;
    void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
    enum kmsg_dump_reason max_reason; // KMSG_DUMP_UNDEF: every reason
    bool active;                      // true only while `dump` runs
    bool registered;

    // The iterator: [cur, next) is what is left to fetch.
    u32 cur_idx;
    u32 next_idx;
    u64 cur_seq;
    u64 next_seq;
};

extern "C" {

// Calls every registered dumper that wants this reason.  Reasons above
// KMSG_DUMP_OOPS reach dumpers only with "printk.always_kmsg_dump".
void kmsg_dump(enum kmsg_dump_reason reason);

// 0, -EINVAL without a dump callback, -EBUSY when already registered.
int kmsg_dump_register(struct kmsg_dumper *dumper);
// 0, or -EINVAL when it was not registered.
int kmsg_dump_unregister(struct kmsg_dumper *dumper);

// The oldest line not fetched yet, rendered with or without the syslog
// prefix.  False when nothing is left or the dumper is not running.  The
// _nolock form is for callers that hold the log's lock already.
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);

// The newest block of whole lines that fits in buf; repeated calls walk
// back through older blocks.  False when nothing is left.
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);

// Starts the iterator again at the first record after the last clear.
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);

} // extern "C"
