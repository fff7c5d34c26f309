// Private to the serial I/O bus: the event queue that serio_event.cpp keeps
// and serio.cpp drains.  The queue itself never sleeps; it is filled from
// interrupt handlers and emptied by the bus's one work item.
#pragma once

#include <tovix/serio.h>

extern "C" {
// Takes the oldest event off the queue, or null when it is empty.
struct serio_event *serio_get_event(void);
// Drops the owner reference and frees the event.
void serio_free_event(struct serio_event *event);
// Walking from the oldest, frees every event of the same object and type,
// stopping at the first event of that object with another type.
void serio_remove_duplicate_events(void *object, enum serio_event_type type);
// Frees every queued event of the object.
void serio_remove_pending_events(void *object);
// A child of `parent` that still waits for its registration event (the
// event stays queued); null when there is none.
struct serio *serio_get_pending_child(struct serio *parent);
// Makes the bus's work item run (serio.cpp; the host tests count calls).
void serio_schedule_event_work(void);
}
