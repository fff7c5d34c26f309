// The registry of wakeup sources.  A source's lock covers only its own
// flag and counts and is taken with interrupts off, since sources are
// activated from wake-up callbacks that run in interrupt context; the
// registry lock is never held while a source's lock is taken.
#include <tovix/atomic.h>
#include <tovix/gfp.h>
#include <tovix/pm_wakeup.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

DEFINE_SPINLOCK(wakeup_sources_lock);
LIST_HEAD(wakeup_sources);
// Sources active right now: the value a suspend would wait on.
atomic_t active_sources = ATOMIC_INIT(0);

} // namespace

extern "C" {

struct wakeup_source *wakeup_source_register(const char *name)
{
    auto *ws = static_cast<wakeup_source *>(kzalloc(sizeof(wakeup_source), GFP_KERNEL_CTX));
    if (!ws)
        return nullptr;
    ws->name = kstrdup(name ? name : "", GFP_KERNEL_CTX);
    if (!ws->name) {
        kfree(ws);
        return nullptr;
    }
    spin_lock_init(&ws->lock);
    unsigned long flags;
    spin_lock_irqsave(&wakeup_sources_lock, flags);
    list_add_tail(&ws->entry, &wakeup_sources);
    spin_unlock_irqrestore(&wakeup_sources_lock, flags);
    return ws;
}

void wakeup_source_unregister(struct wakeup_source *ws)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&wakeup_sources_lock, flags);
    list_del(&ws->entry);
    spin_unlock_irqrestore(&wakeup_sources_lock, flags);
    // A source dropped while active no longer holds the system up.
    __pm_relax(ws);
    kfree(ws->name);
    kfree(ws);
}

void __pm_stay_awake(struct wakeup_source *ws)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    ws->event_count++;
    if (!ws->active) {
        ws->active = true;
        ws->active_count++;
        atomic_inc(&active_sources);
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

void __pm_relax(struct wakeup_source *ws)
{
    if (!ws)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    if (ws->active) {
        ws->active = false;
        ws->relax_count++;
        atomic_dec(&active_sources);
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

unsigned int pm_wakeup_active_count(void) { return (unsigned int)atomic_read(&active_sources); }

} // extern "C"
