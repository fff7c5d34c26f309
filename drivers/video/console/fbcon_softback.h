// The frame-buffer console's software scrollback ring.
//
// One ring of `fbcon_softback_size` bytes serves the foreground console:
// rows that scroll off its top are appended at `softback_in`, the oldest
// kept row is `softback_top` (0: the ring is off), the view starts at
// `softback_curr` and is `softback_lines` rows back from the live screen.
// Positions are addresses inside the ring, always at a row boundary of
// the row size the ring was last fitted to.  This file knows nothing of
// consoles or drawing (it runs in the host tests as it stands); the
// console calls it under console_lock.
#pragma once

#include <tovix/types.h>

extern "C" {

extern int fbcon_softback_size;       // bytes; 0 disables the ring
extern unsigned long softback_buf;    // start of the ring (0: none allocated)
extern unsigned long softback_curr;   // first row of the view
extern unsigned long softback_in;     // where the next row goes
extern unsigned long softback_top;    // oldest row kept; 0: off
extern unsigned long softback_end;    // end of the used part
extern int softback_lines;            // rows the view is scrolled back

} // extern "C"

// Every position back to the start of the ring, the view live; the ring
// is on (`softback_top` set) when a buffer exists.
void fbcon_softback_reset(void);

// Fits the ring to rows of row_size bytes: `softback_end` for as many
// whole rows as fit and, because every kept position was a boundary of
// the old row size, the ring starts over (fbcon_softback_reset).  Five
// rows or fewer switch it off (and leave it unfitted).
void fbcon_softback_fit(unsigned int row_size);

// Row size the ring is fitted to (0: not fitted).
unsigned int fbcon_softback_row_size(void);

// Appends count rows of row_size bytes from src (the rows leaving the
// top of the live screen).  A row size other than the fitted one fits
// the ring first, so a row never lands past the ring.  The view goes live.
void fbcon_softback_append(const void *src, int count, unsigned int row_size);

// Moves the view by delta rows (negative: back in time), clamped to the
// oldest kept row and to the live screen; updates `softback_lines` by the
// rows actually moved.  Returns the new first row (equal to the old
// `softback_curr` when nothing moved); the caller redraws from there and
// then stores it in `softback_curr`.
unsigned long fbcon_softback_step(int delta, unsigned int row_size);
