// The hibernation image on a swap area: what hibernation control calls
// (the owner's header replaces this one).
#pragma once

#include <tovix/types.h>
#include <tovix/fs.h>

constexpr unsigned int HIB_F_PLATFORM = 1;
constexpr unsigned int HIB_F_NOCOMPRESS = 2;
constexpr unsigned int HIB_F_CRC32 = 4;

extern "C" {
extern dev_t swsusp_resume_device;
extern sector_t swsusp_resume_block;
int swsusp_write(unsigned int flags);
int swsusp_read(unsigned int *flags_p);
int swsusp_check(void);
void swsusp_close(fmode_t mode);
int swsusp_unmark(void);
int swsusp_swap_in_use(void);
sector_t alloc_swapdev_block(int swap);
void free_all_swap_pages(int swap);
}
