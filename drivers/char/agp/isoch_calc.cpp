// The AGP 3.5 isochronous split over register values: the payload size
// every device uses, the isochronous transactions per period each master
// gets, and how the bridge's request-queue slots are shared out.  No
// device access (isoch.cpp reads and writes the registers).
#include "mode_calc.h"

namespace {

// Request-queue slots that `n` transactions of payload code `y` occupy:
// payloads above code 1 take 2^(y-1) slots each.
u32 slots_of(u32 n, u32 y) { return y > 1 ? n << (y - 1) : n; }

} // namespace

extern "C" {

void agp_isoch_order(const struct agp_isoch_master *masters, unsigned int count, unsigned int *order)
{
    for (unsigned int i = 0; i < count; i++) {
        unsigned int j = i;
        // Strictly greater moves: equal bandwidths keep their order.
        while (j > 0 && masters[order[j - 1]].maxbw > masters[i].maxbw) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = i;
    }
}

int agp_isoch_payload(const struct agp_isoch_target *target, const struct agp_isoch_master *masters,
                      unsigned int count, u32 *y)
{
    u32 total_bw = 0;
    u32 y_max = target->y;
    for (unsigned int i = 0; i < count; i++) {
        total_bw += masters[i].maxbw;
        if (masters[i].y > y_max)
            y_max = masters[i].y;
    }
    if (total_bw > target->maxbw)
        return AGP_ISOCH_NO_BANDWIDTH;
    *y = y_max;
    return AGP_ISOCH_OK;
}

int agp_isoch_split(const struct agp_isoch_target *target, struct agp_isoch_master *masters,
                    unsigned int count)
{
    if (count == 0)
        return AGP_ISOCH_OK;

    u32 total_n = 0;
    for (unsigned int i = 0; i < count; i++) {
        masters[i].y = target->y;
        masters[i].n = masters[i].maxbw / (masters[i].y + 1);
        total_n += masters[i].n;
    }
    if (total_n > target->n)
        return AGP_ISOCH_NO_TRANSACTIONS;

    u32 total_rq = 0;
    for (unsigned int i = 0; i < count; i++) {
        masters[i].rq = slots_of(masters[i].n, masters[i].y);
        total_rq += masters[i].rq;
    }
    // The transactions left over go to the master with the most bandwidth
    // (the last in sorted order); its slots follow below.
    masters[count - 1].n += target->n - total_n;

    u32 isoch_slots = slots_of(target->n, target->y);
    // A bridge whose isochronous slots exceed its queue has no asynchronous
    // slots to share; a negative share would wrap into the 8-bit fields.
    if (isoch_slots > target->rq || total_rq > isoch_slots)
        return AGP_ISOCH_NO_SLOTS;
    u32 async_slots = target->rq - isoch_slots;

    u32 step = async_slots / count;
    for (unsigned int i = 0; i + 1 < count; i++)
        masters[i].rq += step;
    masters[count - 1].rq += step + async_slots % count + (isoch_slots - total_rq);
    return AGP_ISOCH_OK;
}

u32 agp_isoch_fallback_rq(u32 rq, unsigned int count, unsigned int index)
{
    if (count == 0)
        return 0;
    u32 share = rq / count;
    return index + 1 == count ? share + rq % count : share;
}

} // extern "C"
