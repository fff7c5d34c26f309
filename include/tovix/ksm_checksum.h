// The checksum same-page merging keeps of a candidate page: a page whose
// checksum moved between two scans is still being written and is not
// offered for merging yet.  Kept apart from ksm.h so that the host tests
// hash fixed pages with the kernel's own code.
#pragma once

#include <tovix/jhash.h>
#include <tovix/types.h>

// The Jenkins word hash of one 4096-byte page's 1024 words, seeded 17.
static inline u32 ksm_page_checksum(const void *page_words)
{
    return jhash2((const u32 *)page_words, 4096 / 4, 17);
}
