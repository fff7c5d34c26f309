// The policy reader and writer on the target, with its 4-byte pointers:
// the active policy's image as setovixfs "policy" hands it out, read into
// a database of the case's own and written back byte for byte, and
// truncated copies of it refused.
#include "stx_ktest.h"

#include "../../../security/setovix/include/security.h"
#include "../../../security/setovix/ss/policydb.h"

#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

namespace {

// The active policy's image, or null (with the case told why).
void *active_image(ktest *t, size_t *len)
{
    int rc = stx_ktest_policy();
    if (rc == -ENOENT) {
        pr_info("setovix_sspol: the image carries no test policy\n");
        return nullptr;
    }
    KT_EXPECT_EQ(t, rc, 0);
    if (rc)
        return nullptr;
    void *data = nullptr;
    KT_EXPECT_EQ(t, security_read_policy(&data, len), 0);
    return data;
}

void active_policy_writes_itself_back(ktest *t)
{
    size_t len = 0;
    void *image = active_image(t, &len);
    if (!image)
        return;
    KT_EXPECT_EQ(t, len, security_policydb_len());

    auto *p = static_cast<struct policydb *>(kzalloc(sizeof(struct policydb), GFP_KERNEL_CTX));
    char *out = static_cast<char *>(vmalloc(len));
    KT_EXPECT(t, p && out);
    if (p && out) {
        struct policy_file in = {static_cast<char *>(image), len};
        KT_EXPECT_EQ(t, policydb_read(p, &in), 0);
        KT_EXPECT_EQ(t, in.len, 0u);
        KT_EXPECT_EQ(t, policydb_write_len(p), len);
        struct policy_file fp = {out, len};
        KT_EXPECT_EQ(t, policydb_write(p, &fp), 0);
        KT_EXPECT_EQ(t, fp.len, 0u);
        KT_EXPECT_EQ(t, memcmp(out, image, len), 0);
        policydb_destroy(p);
    }
    kfree(p);
    vfree(out);
    vfree(image);
}

void truncated_images_are_refused(ktest *t)
{
    size_t len = 0;
    void *image = active_image(t, &len);
    if (!image)
        return;
    auto *p = static_cast<struct policydb *>(kzalloc(sizeof(struct policydb), GFP_KERNEL_CTX));
    KT_EXPECT(t, p != nullptr);
    // A stride through the image (the host tests take every length).
    int wrong = 0;
    for (size_t n = 0; p && n < len; n += 509) {
        struct policy_file fp = {static_cast<char *>(image), n};
        int rc = policydb_read(p, &fp);
        if (rc != -EINVAL && rc != -ENOMEM)
            wrong++;
        if (!rc)
            policydb_destroy(p);
    }
    KT_EXPECT_EQ(t, wrong, 0);
    kfree(p);
    vfree(image);
}

} // namespace

KTEST_SUITE(setovix_sspol, KTEST_CASE(active_policy_writes_itself_back), KTEST_CASE(truncated_images_are_refused));
