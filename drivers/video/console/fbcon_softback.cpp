// The software scrollback ring (see fbcon_softback.h).  Pure position
// arithmetic and row copies: no allocation, no locking, no drawing.
#include "fbcon_softback.h"

#include <tovix/string.h>

extern "C" {

int fbcon_softback_size = 32768;
unsigned long softback_buf;
unsigned long softback_curr;
unsigned long softback_in;
unsigned long softback_top;
unsigned long softback_end;
int softback_lines;

} // extern "C"

namespace {

unsigned int fitted_row_size;

} // namespace

void fbcon_softback_reset(void)
{
    softback_in = softback_top = softback_curr = softback_buf;
    softback_lines = 0;
}

void fbcon_softback_fit(unsigned int row_size)
{
    if (!softback_buf || !row_size)
        return;
    fitted_row_size = row_size;
    int rows = fbcon_softback_size / static_cast<int>(row_size);
    // Positions kept from another row size would no longer sit on row
    // boundaries, and the last of them could lie past the new end: start
    // the ring over rather than copy a row past it.
    fbcon_softback_reset();
    if (rows > 5) {
        softback_end = softback_buf + static_cast<unsigned long>(rows) * row_size;
    } else {
        softback_top = 0;
        softback_end = 0;
    }
}

unsigned int fbcon_softback_row_size(void) { return softback_end ? fitted_row_size : 0; }

void fbcon_softback_append(const void *src, int count, unsigned int row_size)
{
    if (!softback_buf || !row_size)
        return;
    if (row_size != fbcon_softback_row_size())
        fbcon_softback_fit(row_size);
    if (!softback_top)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(src);
    while (count-- > 0) {
        memcpy(reinterpret_cast<void *>(softback_in), p, row_size);
        p += row_size;
        softback_in += row_size;
        if (softback_in == softback_end)
            softback_in = softback_buf;
        if (softback_in == softback_top) {
            softback_top += row_size;
            if (softback_top == softback_end)
                softback_top = softback_buf;
        }
    }
    softback_curr = softback_in;
}

unsigned long fbcon_softback_step(int delta, unsigned int row_size)
{
    if (!softback_top || !softback_end || row_size != fbcon_softback_row_size())
        return softback_curr;
    long ring = static_cast<long>(softback_end - softback_buf);
    long n = static_cast<long>(softback_curr) + static_cast<long>(delta) * static_cast<long>(row_size);
    long buf = static_cast<long>(softback_buf), end = static_cast<long>(softback_end);
    long top = static_cast<long>(softback_top), in = static_cast<long>(softback_in);
    long curr = static_cast<long>(softback_curr);
    // A step is never more than the ring: the caller's screen holds fewer
    // rows than the ring (more than five rows fit).
    softback_lines -= delta;
    if (delta < 0) {
        // The view lies at or after top in ring order; going back stops at top.
        long dist_back = curr >= top ? curr - top : curr - buf + (end - top);
        long want = static_cast<long>(-delta) * static_cast<long>(row_size);
        if (want > dist_back) {
            softback_lines -= static_cast<int>((want - dist_back) / static_cast<long>(row_size));
            want = dist_back;
        }
        n = curr - want;
        if (n < buf)
            n += ring;
    } else if (delta > 0) {
        // Going forward stops at in, the live screen.
        long dist_fwd = in >= curr ? in - curr : end - curr + (in - buf);
        long want = static_cast<long>(delta) * static_cast<long>(row_size);
        if (want >= dist_fwd) {
            want = dist_fwd;
            softback_lines = 0;
        }
        n = curr + want;
        if (n >= end)
            n -= ring;
    }
    return static_cast<unsigned long>(n);
}
