// The crypto API's templates on demand, from the test build's template
// module on the RAM disk (busybox as modprobe, behind a script that records
// each request): an unknown name asks for its module under its own name
// and with "-all", sends one request message and ends in ENOENT; two first lookups of
// "cbc(aes)" at once (on two CPUs when there are) share one larval and get
// one instance; that lookup, as an asynchronous block cipher, loads the module, builds
// cbc(aes-generic), tests it against SP 800-38A and wraps it in its
// default generator under the same names (the lookup answering EAGAIN
// once, then the generator); hmac and ecb come from the same module.  A higher-priority "aes" then displaces the instance, whose
// transform stays usable until freed, and unregistering that cipher
// removes the instance built on it.
#include <initializer_list>

#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/crypto/internal.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/completion.h>
#include <tovix/fs.h>
#include <tovix/binfmts.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/cpumask.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>

namespace {

// SP 800-38A F.2.1, the first two blocks.
const u8 cbc_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                        0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const u8 cbc_iv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                       0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const u8 cbc_plain[32] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e,
                          0x11, 0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03,
                          0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};
const u8 cbc_cipher[32] = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e,
                           0x9b, 0x12, 0xe9, 0x19, 0x7d, 0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72,
                           0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78, 0xb2};

bool module_loaded()
{
    preempt_disable();
    bool there = find_module("crypto_tmpl") != nullptr;
    preempt_enable();
    return there;
}

const char *driver_of(struct crypto_tfm *tfm) { return crypto_tfm_alg_driver_name(tfm); }

// Encrypts the two blocks in place through the transform; true when they
// match the published ciphertext.
bool cbc_encrypts(ktest *t, struct crypto_ablkcipher *tfm)
{
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(tfm, cbc_key, sizeof(cbc_key)), 0);
    u8 *buf = (u8 *)kmalloc(32, GFP_KERNEL_CTX);
    struct ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL_CTX);
    bool ok = false;
    if (buf && req) {
        u8 iv[16];
        memcpy(iv, cbc_iv, 16);
        memcpy(buf, cbc_plain, 32);
        struct scatterlist sg;
        sg_init_one(&sg, buf, 32);
        ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
        ablkcipher_request_set_crypt(req, &sg, &sg, 32, iv);
        ok = crypto_ablkcipher_encrypt(req) == 0 && !memcmp(buf, cbc_cipher, 32);
    }
    if (req)
        ablkcipher_request_free(req);
    kfree(buf);
    return ok;
}

// The alg of an asynchronous block cipher's inner cipher (under its generator).
struct crypto_alg *inner_alg(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_tfm(skcipher_geniv_cipher(tfm))->__crt_alg;
}

// ---- Module requests, seen through the recording modprobe on the RAM
// disk: each request is one line "-q -- NAME" of its log.

char *const logged_modprobe = (char *)"/sbin/modprobe-logged";

struct logged_requests {
    char saved[KMOD_PATH_LEN];
    logged_requests()
    {
        strlcpy(saved, modprobe_path, sizeof(saved));
        strlcpy(modprobe_path, logged_modprobe, KMOD_PATH_LEN);
    }
    ~logged_requests() { strlcpy(modprobe_path, saved, KMOD_PATH_LEN); }
};

// The module names requested so far whose name starts with prefix, each
// followed by a newline, in request order (into out, at most size bytes).
void requested(const char *prefix, char *out, size_t size)
{
    out[0] = '\0';
    struct file *f = filp_open("/tmp/modprobe.log", O_RDONLY, 0);
    if (IS_ERR(f))
        return;
    constexpr unsigned long cap = 4096;
    char *text = (char *)kzalloc(cap, GFP_KERNEL_CTX);
    unsigned long at = 0;
    while (text && at < cap - 1) {
        int n = kernel_read(f, at, text + at, cap - 1 - at);
        if (n <= 0)
            break;
        at += n;
    }
    fput(f);
    if (!text)
        return;
    size_t used = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = '\0';
        const char *name = strncmp(line, "-q -- ", 6) ? nullptr : line + 6;
        if (name && !strncmp(name, prefix, strlen(prefix)) && used + strlen(name) + 2 <= size) {
            strcpy(out + used, name);
            used += strlen(name);
            out[used++] = '\n';
            out[used] = '\0';
        }
        if (!end)
            break;
        line = end + 1;
    }
    kfree(text);
}

atomic_t request_messages;

int count_request_messages(struct notifier_block *, unsigned long msg, void *data)
{
    auto *larval = static_cast<struct crypto_larval *>(data);
    if (msg == CRYPTO_MSG_ALG_REQUEST && !strcmp(larval->alg.cra_name, "ktdm_nothing"))
        atomic_inc(&request_messages);
    return NOTIFY_DONE;
}

// No module, template or algorithm answers the name: the lookup asks the
// loader for it as it is and with "-all", then sends one request message,
// which the manager cannot parse, and ends with ENOENT.
void unknown_name_requests_its_modules(ktest *t)
{
    static struct notifier_block nb = {count_request_messages, nullptr, 100};
    atomic_set(&request_messages, 0);
    KT_EXPECT_EQ(t, crypto_register_notifier(&nb), 0);
    {
        logged_requests logged;
        KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base("ktdm_nothing", 0, 0)), -ENOENT);
    }
    crypto_unregister_notifier(&nb);
    KT_EXPECT_EQ(t, atomic_read(&request_messages), 1);
    char names[256];
    requested("ktdm_nothing", names, sizeof(names));
    KT_EXPECT_STREQ(t, names, "ktdm_nothing\nktdm_nothing-all\n");

    // A caller that refuses implementations needing a fallback asks for
    // the name alone: no "-all" module can serve it.
    atomic_set(&request_messages, 0);
    KT_EXPECT_EQ(t, crypto_register_notifier(&nb), 0);
    {
        logged_requests logged;
        KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base("ktdm_nothing", 0, CRYPTO_ALG_NEED_FALLBACK)), -ENOENT);
    }
    crypto_unregister_notifier(&nb);
    KT_EXPECT_EQ(t, atomic_read(&request_messages), 1);
    requested("ktdm_nothing", names, sizeof(names));
    KT_EXPECT_STREQ(t, names, "ktdm_nothing\nktdm_nothing-all\nktdm_nothing\n");
}

// ---- Two first lookups at once: the second waits on the first one's
// larval while the module loads and the instance is built and tested,
// and both get the one instance.

struct racer {
    struct completion done;
    struct crypto_ablkcipher *tfm;
};

int race_lookup(void *data)
{
    auto *r = static_cast<struct racer *>(data);
    r->tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    complete(&r->done);
    return 0;
}

// The larval of a first lookup of name (not a test larval, which has a
// driver name) and its reference count, or -1 when there is none.
int larval_refs(const char *name)
{
    struct crypto_alg *q;
    int refs = -1;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_larval(q) && !q->cra_driver_name[0] && !strcmp(q->cra_name, name))
            refs = atomic_read(&q->cra_refcnt);
    }
    up_read(&crypto_alg_sem);
    return refs;
}

// Instances in the list with this driver name that are not on their way out.
int live_entries(const char *driver)
{
    struct crypto_alg *q;
    int n = 0;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list)
        n += !crypto_is_larval(q) && !crypto_is_moribund(q) && !strcmp(q->cra_driver_name, driver);
    up_read(&crypto_alg_sem);
    return n;
}

void two_first_lookups_share_one_instance(ktest *t)
{
    static struct racer a, b;
    KT_EXPECT(t, !module_loaded());
    init_completion(&a.done);
    init_completion(&b.done);
    struct task_struct *ta = kthread_create(race_lookup, &a, "ktdm_racer_a");
    struct task_struct *tb = kthread_create(race_lookup, &b, "ktdm_racer_b");
    KT_EXPECT(t, !IS_ERR(ta) && !IS_ERR(tb));
    if (IS_ERR(ta) || IS_ERR(tb))
        return;
    if (num_online_cpus() > 1) {
        kthread_bind(ta, 0);
        kthread_bind(tb, 1);
    }
    logged_requests logged;
    wake_up_process(ta);
    // The second starts once the first one's larval is up: loading the
    // module runs a program, far longer than this wait's step.
    const unsigned long give_up = jiffies + 60 * HZ;
    bool seen = false;
    while (!(seen = larval_refs("cbc(aes)") >= 0) && !completion_done(&a.done) && time_before(jiffies, give_up))
        schedule();
    wake_up_process(tb);
    if (seen) {
        // List, first caller, build request and second caller hold it, or
        // the first lookup finished meanwhile.
        while (larval_refs("cbc(aes)") >= 0 && larval_refs("cbc(aes)") < 4 && !completion_done(&b.done) &&
               time_before(jiffies, give_up))
            schedule();
    } else {
        pr_info("ktdm: the first lookup ended before its larval was seen\n");
    }
    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    KT_EXPECT(t, !IS_ERR(a.tfm) && !IS_ERR(b.tfm));
    if (!IS_ERR(a.tfm) && !IS_ERR(b.tfm))
        KT_EXPECT(t, crypto_ablkcipher_tfm(a.tfm)->__crt_alg == crypto_ablkcipher_tfm(b.tfm)->__crt_alg);
    KT_EXPECT_EQ(t, live_entries("cbc(aes-generic)"), 2); // the instance and its generator's
    KT_EXPECT_EQ(t, larval_refs("cbc(aes)"), -1);
    // The first caller asked for the name's own modules, none of which
    // exists; the build asked once for the template's, which is the
    // module.  The second caller, waiting on the larval, asked for none of
    // these.  (Building the generator asks for the instance's driver name,
    // from one caller or both.)
    char names[512];
    requested("cbc(aes)", names, sizeof(names));
    KT_EXPECT_STREQ(t, names, "cbc(aes)\ncbc(aes)-all\n");
    requested("cbc", names, sizeof(names));
    const char *first = "cbc(aes)\ncbc(aes)-all\ncbc\n";
    KT_EXPECT_EQ(t, strncmp(names, first, strlen(first)), 0);
    KT_EXPECT(t, strstr(names + strlen(first) - 1, "\ncbc\n") == nullptr);
    if (!IS_ERR(a.tfm))
        crypto_free_ablkcipher(a.tfm);
    if (!IS_ERR(b.tfm))
        crypto_free_ablkcipher(b.tfm);
}

void cbc_aes_loads_the_module(ktest *t)
{
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (IS_ERR(tfm))
        return;
    KT_EXPECT(t, module_loaded());
    // The generator's instance carries the names of the cipher under it.
    struct crypto_tfm *outer = crypto_ablkcipher_tfm(tfm);
    KT_EXPECT_STREQ(t, crypto_tfm_alg_name(outer), "cbc(aes)");
    KT_EXPECT_STREQ(t, driver_of(outer), "cbc(aes-generic)");
    KT_EXPECT(t, outer->__crt_alg->cra_type == &crypto_givcipher_type);
    // cbc names no generator of its own: the default one for an IV of a
    // block's size built the wrapper.
    struct crypto_alg *inner = inner_alg(tfm);
    KT_EXPECT_STREQ(t, crypto_default_geniv(inner), "eseqiv");
    KT_EXPECT_STREQ(t, crypto_tfm_alg_instance(outer)->tmpl->name, "eseqiv");
    KT_EXPECT_STREQ(t, inner->cra_driver_name, "cbc(aes-generic)");
    KT_EXPECT(t, inner->cra_type == &crypto_blkcipher_type);
    KT_EXPECT(t, inner->cra_flags & CRYPTO_ALG_TESTED);
    KT_EXPECT_EQ(t, crypto_ablkcipher_ivsize(tfm), 16u);
    KT_EXPECT(t, cbc_encrypts(t, tfm));
    crypto_free_ablkcipher(tfm);

    // The module's other templates answer too, tested against their vectors.
    for (const char *name : {"hmac(md5)", "hmac(sha1)"}) {
        struct crypto_shash *h = crypto_alloc_shash(name, 0, 0);
        KT_EXPECT(t, !IS_ERR(h));
        if (!IS_ERR(h)) {
            KT_EXPECT(t, crypto_shash_tfm(h)->__crt_alg->cra_flags & CRYPTO_ALG_TESTED);
            crypto_free_shash(h);
        }
    }
    struct crypto_blkcipher *ecb = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    KT_EXPECT(t, !IS_ERR(ecb));
    if (!IS_ERR(ecb)) {
        KT_EXPECT_STREQ(t, driver_of(crypto_blkcipher_tfm(ecb)), "ecb(aes-generic)");
        crypto_free_blkcipher(ecb);
    }
}

// A second "aes" on aes-generic's code, above it in priority.
struct crypto_alg faster_aes;

void displaced_then_removed_under_its_transform(ktest *t)
{
    struct crypto_cipher *generic = crypto_alloc_cipher("aes-generic", 0, 0);
    KT_EXPECT(t, !IS_ERR(generic));
    if (IS_ERR(generic))
        return;
    faster_aes = *crypto_cipher_tfm(generic)->__crt_alg;
    crypto_free_cipher(generic);
    INIT_LIST_HEAD(&faster_aes.cra_list);
    INIT_LIST_HEAD(&faster_aes.cra_users);
    atomic_set(&faster_aes.cra_refcnt, 0);
    faster_aes.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
    faster_aes.cra_priority = 300;
    faster_aes.cra_module = nullptr;
    strlcpy(faster_aes.cra_driver_name, "aes-ktest-demand", sizeof(faster_aes.cra_driver_name));

    struct crypto_ablkcipher *before = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KT_EXPECT(t, !IS_ERR(before));
    if (IS_ERR(before))
        return;
    KT_EXPECT_STREQ(t, inner_alg(before)->cra_driver_name, "cbc(aes-generic)");

    // Registering the better "aes" displaces the instance on aes-generic;
    // the next lookup builds one on it.  The lookup behind the allocation
    // first builds cbc(aes-ktest-demand), then its default generator, and
    // answers EAGAIN once so that the caller looks again; then it finds the
    // generator, under the same names.
    KT_EXPECT_EQ(t, crypto_register_alg(&faster_aes), 0);
    struct crypto_alg *found = crypto_lookup_skcipher("cbc(aes)", CRYPTO_ALG_TYPE_BLKCIPHER,
                                                      CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
    KT_EXPECT_EQ(t, PTR_ERR(found), -EAGAIN);
    if (!IS_ERR(found))
        crypto_mod_put(found);
    KT_EXPECT_EQ(t, live_entries("cbc(aes-ktest-demand)"), 2);
    for (int again = 0; again < 2; again++) {
        found = crypto_lookup_skcipher("cbc(aes)", CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
        KT_EXPECT(t, !IS_ERR(found));
        if (IS_ERR(found))
            break;
        KT_EXPECT_EQ(t, found->cra_flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_GIVCIPHER);
        KT_EXPECT_STREQ(t, found->cra_driver_name, "cbc(aes-ktest-demand)");
        crypto_mod_put(found);
    }
    KT_EXPECT_EQ(t, live_entries("cbc(aes-ktest-demand)"), 2);
    struct crypto_ablkcipher *after = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KT_EXPECT(t, !IS_ERR(after));
    if (!IS_ERR(after)) {
        KT_EXPECT_STREQ(t, inner_alg(after)->cra_driver_name, "cbc(aes-ktest-demand)");
        KT_EXPECT(t, cbc_encrypts(t, after));
    }
    // The displaced instance is gone from the list, and its transform
    // still works until freed.
    KT_EXPECT(t, crypto_is_moribund(inner_alg(before)));
    KT_EXPECT(t, cbc_encrypts(t, before));
    crypto_free_ablkcipher(before);

    // Unregistering the cipher removes the instance built on it.  (A
    // transform of the instance holds one of the cipher, so it goes first:
    // the cipher's owner cannot leave while it is in use.)
    if (!IS_ERR(after))
        crypto_free_ablkcipher(after);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&faster_aes), 0);
    KT_EXPECT(t, !crypto_has_alg("cbc(aes-ktest-demand)", 0, 0));
    // Lookups find cbc(aes-generic) again.
    struct crypto_ablkcipher *again = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KT_EXPECT(t, !IS_ERR(again));
    if (!IS_ERR(again)) {
        KT_EXPECT_STREQ(t, inner_alg(again)->cra_driver_name, "cbc(aes-generic)");
        crypto_free_ablkcipher(again);
    }
}

} // namespace

KTEST_SUITE(crypto_demand, KTEST_CASE(unknown_name_requests_its_modules), KTEST_CASE(two_first_lookups_share_one_instance), KTEST_CASE(cbc_aes_loads_the_module),
            KTEST_CASE(displaced_then_removed_under_its_transform));
