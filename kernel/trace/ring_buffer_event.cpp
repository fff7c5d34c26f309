// The trace ring buffer's record encoding: the payload address and the
// length of a record by its type.  Portable: the host tests compile it too.
// Nothing here touches a page or a per-CPU buffer.
#include <tovix/ring_buffer.h>

#ifndef TOVIX_HOST
#include <tovix/export.h>
#endif

namespace {

ring_buffer_event *skip_time_extend(ring_buffer_event *event)
{
    if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
        return reinterpret_cast<ring_buffer_event *>(reinterpret_cast<unsigned char *>(event) + RB_LEN_TIME_EXTEND);
    return event;
}

} // namespace

extern "C" void *ring_buffer_event_data(ring_buffer_event *event)
{
    event = skip_time_extend(event);
    return event->type_len ? static_cast<void *>(&event->array[0]) : static_cast<void *>(&event->array[1]);
}

extern "C" unsigned ring_buffer_event_length(ring_buffer_event *event)
{
    event = skip_time_extend(event);
    switch (event->type_len) {
    case RINGBUF_TYPE_PADDING:
        if (!event->time_delta)
            return 0xFFFFFFFFu; // fills the rest of the page: no length of its own
        return event->array[0] + 4;
    case RINGBUF_TYPE_TIME_EXTEND:
        return RB_LEN_TIME_EXTEND;
    case RINGBUF_TYPE_TIME_STAMP:
        return RB_LEN_TIME_STAMP;
    case 0:
        return event->array[0] - 4;
    default:
        return event->type_len * 4;
    }
}

#ifndef TOVIX_HOST
EXPORT_SYMBOL_GPL(ring_buffer_event_data);
EXPORT_SYMBOL_GPL(ring_buffer_event_length);
#endif
