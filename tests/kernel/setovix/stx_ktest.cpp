// The SETovix suites' shared helpers (stx_ktest.h).
#include "stx_ktest.h"

#include "../../../security/setovix/include/security.h"

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/ratelimit.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

// The compiled test policy, when the image carries one.
extern "C" {
extern const unsigned char setovix_test_policy_start[] __attribute__((weak));
extern const unsigned char setovix_test_policy_end[] __attribute__((weak));
}

extern struct ratelimit_state printk_ratelimit_state;

namespace {
int policy_result = 1; // 1: not tried yet
}

bool stx_sid_is(u32 sid, const char *want)
{
    char *s = nullptr;
    u32 len = 0;
    bool same = !security_sid_to_context(sid, &s, &len) && !strcmp(s, want);
    kfree(s);
    return same;
}

int stx_ktest_policy(void)
{
    if (policy_result != 1)
        return policy_result;
    const unsigned char *start = setovix_test_policy_start, *end = setovix_test_policy_end;
    // Weak symbols: the compiler may not assume they exist.
    __asm__("" : "+r"(start), "+r"(end));
    if (!start || end <= start)
        return policy_result = -ENOENT;
    size_t len = (size_t)(end - start);
    void *copy = vmalloc(len);
    if (!copy)
        return policy_result = -ENOMEM;
    memcpy(copy, start, len);
    policy_result = security_load_policy(copy, len);
    vfree(copy);
    return policy_result;
}

stx_unlimited_log::stx_unlimited_log() : interval_(printk_ratelimit_state.interval)
{
    printk_ratelimit_state.interval = 0;
}

stx_unlimited_log::~stx_unlimited_log() { printk_ratelimit_state.interval = interval_; }

int filesystem_listed(const char *line)
{
    char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
    if (!page)
        return -1;
    struct seq_file seq = {};
    seq.buf = page;
    seq.size = PAGE_SIZE - 1;
    filesystems_proc_show(&seq, nullptr);
    page[seq.count < PAGE_SIZE ? seq.count : PAGE_SIZE - 1] = '\0';
    int found = strstr(page, line) != nullptr;
    free_page(reinterpret_cast<unsigned long>(page));
    return found;
}
