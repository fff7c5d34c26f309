// Without "security=setovix" (the ktest=all boots, and a boot choosing
// another module) the module stays out: not enabled, its table not in
// force, no setovixfs registered or mounted.
#include "../../../security/setovix/include/setovix.h"

#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>

// Whether /proc/filesystems has the line (-1: no memory); the setovix_load
// suite asks it too.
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

namespace {

void module_stays_out(ktest *t)
{
    KT_EXPECT_EQ(t, setovix_is_enabled(), 0);
    KT_EXPECT(t, strcmp(security_ops->name, "setovix") != 0);
    KT_EXPECT_EQ(t, filesystem_listed("\tsetovixfs\n"), 0);
    KT_EXPECT(t, setovixfs_mount == nullptr);
}

} // namespace

KTEST_SUITE(setovix_off, KTEST_CASE(module_stays_out));
