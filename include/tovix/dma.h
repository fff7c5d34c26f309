// The eight legacy ISA DMA channels: who holds which.  Channel 4 cascades
// the two controllers and is taken from the start.
#pragma once

#include <tovix/spinlock_types.h>

#define MAX_DMA_CHANNELS 8

struct syscore_ops;

extern "C" {
// Held by whoever programs the controllers.
extern spinlock_t dma_spin_lock;
// 0, -EINVAL (channel above 7) or -EBUSY (taken).
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
// Resets both controllers and re-enables the cascade (system resume).
void i8237A_resume(void);
// Its system-core hook, registered at start-up.
extern struct syscore_ops i8237_syscore_ops;
}
