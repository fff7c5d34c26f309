// The crypto registry with algorithms and templates of the suite's own:
// priority against driver names, registration rules, an unknown name,
// a signal during the allocation's retry, larvals shared by concurrent
// first lookups, instances removed or rebuilt when the algorithm under
// them goes or is displaced, the IV generators over toy block ciphers,
// the AEAD tag size and generator lookup, the hash adapters, the
// default random generator and an asynchronous cipher that completes
// from a work item.  Every name starts with "ktcr" so that no
// built-in algorithm answers.
#include <initializer_list>

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/completion.h>
#include <tovix/crypto/internal.h>
#include <tovix/crypto/manager.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/scatterlist.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/crypto/walk.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Polls, letting others run, until cond holds; a minute of guest time.
template <typename F> bool wait_until(F cond)
{
    const unsigned long give_up = jiffies + 60 * HZ;
    while (!cond()) {
        if (time_after(jiffies, give_up))
            return cond();
        schedule();
    }
    return true;
}

// ---- A toy single-block cipher: XOR with a 16-byte key

struct xor_ctx {
    u8 key[32];
};

int xor_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = static_cast<struct xor_ctx *>(crypto_tfm_ctx(tfm));
    memset(ctx->key, 0, sizeof(ctx->key));
    memcpy(ctx->key, key, keylen);
    return 0;
}

void xor_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    auto *ctx = static_cast<struct xor_ctx *>(crypto_tfm_ctx(tfm));
    for (unsigned i = 0; i < 16; i++)
        dst[i] = src[i] ^ ctx->key[i];
}

void make_cipher(struct crypto_alg *alg, const char *name, const char *driver, int priority)
{
    *alg = crypto_alg{};
    alg->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
    alg->cra_blocksize = 16;
    alg->cra_ctxsize = sizeof(struct xor_ctx);
    alg->cra_priority = priority;
    strlcpy(alg->cra_name, name, sizeof(alg->cra_name));
    strlcpy(alg->cra_driver_name, driver, sizeof(alg->cra_driver_name));
    alg->cra_u.cipher = {16, 32, xor_setkey, xor_crypt, xor_crypt};
}

void set_buf(struct scatterlist *sg, const void *buf, unsigned int len)
{
    sg_set_page(sg, virt_to_page(buf), len, reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1));
}

const char *driver_of(struct crypto_tfm *tfm) { return crypto_tfm_alg_driver_name(tfm); }

// ---- A toy template: tmpl(cipher) is a single-block cipher running the
// code of the cipher under it on its own context (no inner transform, so
// the cipher under it can be unregistered while instances are in use).

struct crypto_template toy_tmpl;
atomic_t toy_allocs;
atomic_t toy_frees;
bool toy_gate_armed;
bool toy_gate_entered;
struct completion toy_gate;

struct crypto_instance *toy_alloc(struct rtattr **tb)
{
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_CIPHER);
    if (err)
        return static_cast<struct crypto_instance *>(ERR_PTR(err));

    atomic_inc(&toy_allocs);
    if (toy_gate_armed) {
        toy_gate_entered = true;
        wait_for_completion(&toy_gate);
    }

    struct crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg))
        return static_cast<struct crypto_instance *>(static_cast<void *>(alg));

    struct crypto_instance *inst = crypto_alloc_instance("ktcr_tmpl", alg);
    if (!IS_ERR(inst)) {
        inst->alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
        inst->alg.cra_priority = alg->cra_priority;
        inst->alg.cra_blocksize = alg->cra_blocksize;
        inst->alg.cra_alignmask = alg->cra_alignmask;
        inst->alg.cra_ctxsize = alg->cra_ctxsize;
        inst->alg.cra_u.cipher = alg->cra_u.cipher;
    }
    crypto_mod_put(alg);
    return inst;
}

void toy_free(struct crypto_instance *inst)
{
    crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
    kfree(inst);
    atomic_inc(&toy_frees);
}

void register_toy_tmpl(ktest *t)
{
    if (toy_tmpl.alloc)
        return;
    strlcpy(toy_tmpl.name, "ktcr_tmpl", sizeof(toy_tmpl.name));
    toy_tmpl.alloc = toy_alloc;
    toy_tmpl.free = toy_free;
    KT_EXPECT_EQ(t, crypto_register_template(&toy_tmpl), 0);
    KT_EXPECT_EQ(t, crypto_register_template(&toy_tmpl), -EEXIST);
}

struct crypto_alg *find_in_list(const char *name, bool larval)
{
    struct crypto_alg *q, *found = nullptr;

    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (!strcmp(q->cra_name, name) && crypto_is_larval(q) == larval && !(larval && q->cra_driver_name[0]) &&
            !crypto_is_moribund(q)) {
            found = q;
            break;
        }
    }
    up_read(&crypto_alg_sem);
    return found;
}

// ---- Cases

void default_generator_shared_then_freed(ktest *t)
{
    KT_EXPECT(t, crypto_default_rng == nullptr);
    KT_EXPECT_EQ(t, crypto_get_default_rng(), 0);
    struct crypto_rng *first = crypto_default_rng;
    KT_EXPECT(t, first != nullptr);
    KT_EXPECT_EQ(t, crypto_get_default_rng(), 0);
    KT_EXPECT(t, crypto_default_rng == first);
    if (first)
        KT_EXPECT_STREQ(t, driver_of(crypto_rng_tfm(first)), "krng");

    u8 buf[32] = {};
    KT_EXPECT_EQ(t, crypto_rng_get_bytes(crypto_default_rng, buf, sizeof(buf)), 0);
    KT_EXPECT_EQ(t, crypto_rng_seedsize(crypto_default_rng), 0);

    crypto_put_default_rng();
    KT_EXPECT(t, crypto_default_rng == first);
    crypto_put_default_rng();
    KT_EXPECT(t, crypto_default_rng == nullptr);

    KT_EXPECT_EQ(t, crypto_get_default_rng(), 0);
    KT_EXPECT(t, crypto_default_rng != nullptr);
    crypto_put_default_rng();
    KT_EXPECT(t, crypto_default_rng == nullptr);
}

void priority_against_driver_names(ktest *t)
{
    static struct crypto_alg lo, hi;
    make_cipher(&lo, "ktcr_prio", "ktcr_prio-lo", 100);
    make_cipher(&hi, "ktcr_prio", "ktcr_prio-hi", 300);
    KT_EXPECT_EQ(t, crypto_register_alg(&lo), 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&hi), 0);

    struct crypto_cipher *by_name = crypto_alloc_cipher("ktcr_prio", 0, 0);
    struct crypto_cipher *by_driver = crypto_alloc_cipher("ktcr_prio-lo", 0, 0);
    KT_EXPECT(t, !IS_ERR(by_name) && !IS_ERR(by_driver));
    if (!IS_ERR(by_name) && !IS_ERR(by_driver)) {
        KT_EXPECT_STREQ(t, driver_of(crypto_cipher_tfm(by_name)), "ktcr_prio-hi");
        KT_EXPECT_STREQ(t, driver_of(crypto_cipher_tfm(by_driver)), "ktcr_prio-lo");

        // A key out of range is refused and says so in the flags.
        u8 key[32] = {1, 2, 3};
        KT_EXPECT_EQ(t, crypto_cipher_setkey(by_name, key, 15), -EINVAL);
        KT_EXPECT(t, crypto_cipher_get_flags(by_name) & CRYPTO_TFM_RES_BAD_KEY_LEN);
        KT_EXPECT_EQ(t, crypto_cipher_setkey(by_name, key, 16), 0);
        KT_EXPECT(t, !(crypto_cipher_get_flags(by_name) & CRYPTO_TFM_RES_BAD_KEY_LEN));
        u8 in[16] = {0x10, 0x20}, out[16];
        crypto_cipher_encrypt_one(by_name, out, in);
        KT_EXPECT_EQ(t, out[0], 0x11);
        KT_EXPECT_EQ(t, out[1], 0x22);
    }
    if (!IS_ERR(by_name))
        crypto_free_cipher(by_name);
    if (!IS_ERR(by_driver))
        crypto_free_cipher(by_driver);

    crypto_destroy_tfm(nullptr, nullptr); // a null transform is ignored
    KT_EXPECT_EQ(t, crypto_has_alg("ktcr_prio", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK), 1);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&hi), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&lo), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&lo), -ENOENT);
}

void registration_rules(ktest *t)
{
    static struct crypto_alg a, b, c;

    make_cipher(&a, "ktcr_reg", "ktcr_reg-x", 0);
    a.cra_alignmask = 5;
    KT_EXPECT_EQ(t, crypto_register_alg(&a), -EINVAL);
    make_cipher(&a, "ktcr_reg", "ktcr_reg-x", 0);
    a.cra_blocksize = 1024;
    KT_EXPECT_EQ(t, crypto_register_alg(&a), -EINVAL);
    make_cipher(&a, "ktcr_reg", "ktcr_reg-x", -1);
    KT_EXPECT_EQ(t, crypto_register_alg(&a), -EINVAL);

    // 56 characters and "-generic" do not fit in 64 bytes.
    char long_name[57];
    memset(long_name, 'k', 56);
    long_name[56] = 0;
    make_cipher(&a, long_name, "", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&a), -ENAMETOOLONG);

    make_cipher(&a, "ktcr_reg", "", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&a), 0);
    KT_EXPECT_STREQ(t, a.cra_driver_name, "ktcr_reg-generic");
    KT_EXPECT_EQ(t, crypto_register_alg(&a), -EEXIST);

    // A driver name that is another's generic name.
    make_cipher(&b, "ktcr_other", "ktcr_reg", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&b), -EEXIST);

    // Same driver name again: allowed, and the newer wins at equal priority.
    make_cipher(&c, "ktcr_reg", "ktcr_reg-generic", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&c), 0);
    struct crypto_tfm *tfm = crypto_alloc_base("ktcr_reg", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        KT_EXPECT(t, tfm->__crt_alg == &c);
        crypto_free_tfm(tfm);
    }
    KT_EXPECT(t, (a.cra_flags & CRYPTO_ALG_TESTED) && (c.cra_flags & CRYPTO_ALG_TESTED));

    KT_EXPECT_EQ(t, crypto_unregister_alg(&c), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
}

atomic_t requests_seen;
char requests_name[CRYPTO_MAX_ALG_NAME];

int count_requests(struct notifier_block *, unsigned long msg, void *data)
{
    auto *larval = static_cast<struct crypto_larval *>(data);
    if (msg == CRYPTO_MSG_ALG_REQUEST && !strcmp(larval->alg.cra_name, requests_name))
        atomic_inc(&requests_seen);
    return NOTIFY_DONE;
}

void unknown_name_is_enoent_after_one_request(ktest *t)
{
    static struct notifier_block nb = {count_requests, nullptr, 100};
    strlcpy(requests_name, "ktcr_nothing", sizeof(requests_name));
    atomic_set(&requests_seen, 0);
    KT_EXPECT_EQ(t, crypto_register_notifier(&nb), 0);

    struct crypto_tfm *tfm = crypto_alloc_base("ktcr_nothing", 0, 0);
    KT_EXPECT_EQ(t, PTR_ERR(tfm), -ENOENT);
    KT_EXPECT_EQ(t, atomic_read(&requests_seen), 1);
    KT_EXPECT_EQ(t, crypto_has_alg("ktcr_nothing", 0, 0), 0);
    KT_EXPECT_EQ(t, atomic_read(&requests_seen), 2);

    // Names the manager cannot parse end the same way.
    for (const char *bad : {"ktcr_tmpl(ktcr_x", "ktcr_tmpl()", "(ktcr_x)"})
        KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base(bad, 0, 0)), -ENOENT);
    KT_EXPECT(t, find_in_list("ktcr_nothing", true) == nullptr);

    crypto_unregister_notifier(&nb);
}

int again_init(struct crypto_tfm *) { return -EAGAIN; }

void signal_during_retry_is_eintr(ktest *t)
{
    static struct crypto_alg again;
    make_cipher(&again, "ktcr_again", "ktcr_again-x", 0);
    again.cra_init = again_init;
    KT_EXPECT_EQ(t, crypto_register_alg(&again), 0);

    set_tsk_thread_flag(current, TIF_SIGPENDING);
    struct crypto_cipher *tfm = crypto_alloc_cipher("ktcr_again", 0, 0);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KT_EXPECT_EQ(t, PTR_ERR(tfm), -EINTR);
    // The failed build marked the algorithm dying: lookups pass it by.
    KT_EXPECT(t, again.cra_flags & CRYPTO_ALG_DYING);
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_cipher("ktcr_again", 0, 0)), -ENOENT);

    KT_EXPECT_EQ(t, crypto_unregister_alg(&again), 0);
}

void queue_limit_and_backlog(ktest *t)
{
    struct crypto_queue queue;
    static struct crypto_async_request reqs[102];
    crypto_init_queue(&queue, 100);

    for (int i = 0; i < 100; i++)
        KT_EXPECT_EQ(t, crypto_enqueue_request(&queue, &reqs[i]), -EINPROGRESS);
    KT_EXPECT(t, crypto_get_backlog(&queue) == nullptr);
    reqs[100].flags = 0;
    KT_EXPECT_EQ(t, crypto_enqueue_request(&queue, &reqs[100]), -EBUSY);
    KT_EXPECT_EQ(t, queue.qlen, 100);
    reqs[101].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
    KT_EXPECT_EQ(t, crypto_enqueue_request(&queue, &reqs[101]), -EBUSY);
    KT_EXPECT_EQ(t, queue.qlen, 101);
    KT_EXPECT(t, crypto_get_backlog(&queue) == &reqs[101]);

    for (int i = 0; i < 100; i++)
        KT_EXPECT(t, crypto_dequeue_request(&queue) == &reqs[i]);
    KT_EXPECT(t, crypto_get_backlog(&queue) == nullptr);
    KT_EXPECT(t, crypto_dequeue_request(&queue) == &reqs[101]);
    KT_EXPECT(t, crypto_dequeue_request(&queue) == nullptr);

    // A type attribute with a 6-byte payload.
    struct {
        struct rtattr attr;
        u8 payload[8];
    } short_type = {{10, CRYPTOA_TYPE}, {}};
    struct rtattr *tb[2] = {&short_type.attr, nullptr};
    KT_EXPECT_EQ(t, PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);
    struct rtattr *none[1] = {nullptr};
    KT_EXPECT_EQ(t, PTR_ERR(crypto_get_attr_type(none)), -ENOENT);
}

struct racer {
    struct completion done;
    struct crypto_cipher *tfm;
};

int race_lookup(void *data)
{
    auto *r = static_cast<struct racer *>(data);
    r->tfm = crypto_alloc_cipher("ktcr_tmpl(ktcr_race)", 0, 0);
    complete(&r->done);
    return 0;
}

void two_first_lookups_build_one_instance(ktest *t)
{
    static struct crypto_alg race;
    static struct racer a, b, c;
    register_toy_tmpl(t);
    make_cipher(&race, "ktcr_race", "ktcr_race-x", 100);
    KT_EXPECT_EQ(t, crypto_register_alg(&race), 0);

    atomic_set(&toy_allocs, 0);
    init_completion(&toy_gate);
    toy_gate_entered = false;
    toy_gate_armed = true;
    init_completion(&a.done);
    init_completion(&b.done);
    init_completion(&c.done);

    KT_EXPECT(t, !IS_ERR(kthread_run(race_lookup, &a, "ktcr_racer_a")));
    KT_EXPECT(t, wait_until([] { return toy_gate_entered; }));
    KT_EXPECT(t, !IS_ERR(kthread_run(race_lookup, &b, "ktcr_racer_b")));
    struct task_struct *tc = kthread_run(race_lookup, &c, "ktcr_racer_c");
    KT_EXPECT(t, !IS_ERR(tc));
    // The others wait on the first one's larval: list, first caller,
    // build request and two more callers hold it.
    KT_EXPECT(t, wait_until([] {
        struct crypto_alg *larval = find_in_list("ktcr_tmpl(ktcr_race)", true);
        return larval && atomic_read(&larval->cra_refcnt) >= 5;
    }));
    // A signal ends the third one's wait with EINTR; the build goes on.
    if (!IS_ERR(tc)) {
        spin_lock_irq(&tc->sighand->siglock);
        signal_wake_up(tc, false);
        spin_unlock_irq(&tc->sighand->siglock);
        wait_for_completion(&c.done);
        KT_EXPECT_EQ(t, PTR_ERR(c.tfm), -EINTR);
        if (!IS_ERR(c.tfm))
            crypto_free_cipher(c.tfm);
    }
    KT_EXPECT_EQ(t, atomic_read(&toy_allocs), 1);
    toy_gate_armed = false;
    complete_all(&toy_gate);

    wait_for_completion(&a.done);
    wait_for_completion(&b.done);
    KT_EXPECT(t, !IS_ERR(a.tfm) && !IS_ERR(b.tfm));
    KT_EXPECT_EQ(t, atomic_read(&toy_allocs), 1);
    if (!IS_ERR(a.tfm) && !IS_ERR(b.tfm)) {
        KT_EXPECT(t, crypto_cipher_tfm(a.tfm)->__crt_alg == crypto_cipher_tfm(b.tfm)->__crt_alg);
        KT_EXPECT_STREQ(t, driver_of(crypto_cipher_tfm(a.tfm)), "ktcr_tmpl(ktcr_race-x)");
    }
    KT_EXPECT(t, find_in_list("ktcr_tmpl(ktcr_race)", true) == nullptr);
    if (!IS_ERR(a.tfm))
        crypto_free_cipher(a.tfm);
    if (!IS_ERR(b.tfm))
        crypto_free_cipher(b.tfm);

    atomic_set(&toy_frees, 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&race), 0);
    KT_EXPECT(t, wait_until([] { return atomic_read(&toy_frees) == 1; }));
}

void unregistering_under_an_instance(ktest *t)
{
    static struct crypto_alg under;
    register_toy_tmpl(t);
    make_cipher(&under, "ktcr_under", "ktcr_under-x", 100);
    KT_EXPECT_EQ(t, crypto_register_alg(&under), 0);

    struct crypto_cipher *tfm = crypto_alloc_cipher("ktcr_tmpl(ktcr_under)", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (IS_ERR(tfm))
        return;
    struct crypto_alg *inst = crypto_cipher_tfm(tfm)->__crt_alg;
    u8 key[16] = {0x0f}, in[16] = {0xf0}, out[16] = {};
    KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 16), 0);

    atomic_set(&toy_frees, 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&under), 0);
    KT_EXPECT(t, inst->cra_flags & CRYPTO_ALG_DEAD);
    KT_EXPECT(t, find_in_list("ktcr_tmpl(ktcr_under)", false) == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&toy_frees), 0); // the transform keeps it
    // The build thread lets go of its larval (and so of the instance) a
    // little after the caller has it: then the transform's is the last.
    KT_EXPECT(t, wait_until([inst] { return atomic_read(&inst->cra_refcnt) == 1; }));
    crypto_cipher_encrypt_one(tfm, out, in);
    KT_EXPECT_EQ(t, out[0], 0xff);
    crypto_free_cipher(tfm);
    KT_EXPECT_EQ(t, atomic_read(&toy_frees), 1);
    atomic_set(&toy_frees, 0);

    // Once unregistered a record stays dead; a new one takes its place, and
    // a later allocation builds a new instance on it.
    KT_EXPECT_EQ(t, crypto_register_alg(&under), -EAGAIN);
    make_cipher(&under, "ktcr_under", "ktcr_under-x", 100);
    KT_EXPECT_EQ(t, crypto_register_alg(&under), 0);
    tfm = crypto_alloc_cipher("ktcr_tmpl(ktcr_under)", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm))
        crypto_free_cipher(tfm);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&under), 0);
    KT_EXPECT(t, wait_until([] { return atomic_read(&toy_frees) == 1; }));
}

void higher_priority_displaces_and_rebinds(ktest *t)
{
    static struct crypto_alg lo, mid_async, hi;
    register_toy_tmpl(t);
    make_cipher(&lo, "ktcr_disp", "ktcr_disp-lo", 100);
    KT_EXPECT_EQ(t, crypto_register_alg(&lo), 0);

    struct crypto_cipher *tfm = crypto_alloc_cipher("ktcr_tmpl(ktcr_disp)", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (IS_ERR(tfm))
        return;
    struct crypto_alg *inst = crypto_cipher_tfm(tfm)->__crt_alg;
    crypto_free_cipher(tfm);

    // An asynchronous one does not satisfy the instance's spawn: it stays.
    make_cipher(&mid_async, "ktcr_disp", "ktcr_disp-async", 200);
    mid_async.cra_flags |= CRYPTO_ALG_ASYNC;
    KT_EXPECT_EQ(t, crypto_register_alg(&mid_async), 0);
    KT_EXPECT(t, !(inst->cra_flags & CRYPTO_ALG_DEAD));
    auto *spawn = static_cast<struct crypto_spawn *>(crypto_instance_ctx(reinterpret_cast<struct crypto_instance *>(inst)));
    KT_EXPECT(t, spawn->alg == &lo);

    // A better synchronous one displaces it; the next build uses the new one.
    make_cipher(&hi, "ktcr_disp", "ktcr_disp-hi", 300);
    KT_EXPECT_EQ(t, crypto_register_alg(&hi), 0);
    KT_EXPECT(t, inst->cra_flags & CRYPTO_ALG_DEAD);

    tfm = crypto_alloc_cipher("ktcr_tmpl(ktcr_disp)", 0, CRYPTO_ALG_ASYNC);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        KT_EXPECT_STREQ(t, driver_of(crypto_cipher_tfm(tfm)), "ktcr_tmpl(ktcr_disp-hi)");
        crypto_free_cipher(tfm);
    }

    KT_EXPECT_EQ(t, crypto_unregister_alg(&hi), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&mid_async), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&lo), 0);
}

// ---- Toy block ciphers for the IV generators: C = P ^ prev ^ K, where
// prev starts as the IV repeated over the block; the chaining value left
// in the IV is the start of the last ciphertext block.

struct chain_ctx {
    u8 key[16];
};

u8 chain_first_plain[16];
u8 chain_first_iv[16];
void (*chain_hook)(void);

int chain_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    memcpy(static_cast<struct chain_ctx *>(crypto_tfm_ctx(tfm))->key, key, keylen);
    return 0;
}

int chain_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes,
                bool enc)
{
    auto *ctx = static_cast<struct chain_ctx *>(crypto_blkcipher_ctx(desc->tfm));
    unsigned int ivsize = crypto_blkcipher_ivsize(desc->tfm);
    struct blkcipher_walk walk;
    u8 prev[16];
    bool first = true;

    if (chain_hook) {
        void (*hook)(void) = chain_hook;
        chain_hook = nullptr;
        hook();
    }

    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    if (walk.nbytes)
        for (unsigned i = 0; i < 16; i++)
            prev[i] = walk.iv[i % ivsize];
    while (walk.nbytes) {
        unsigned int n = walk.nbytes - walk.nbytes % 16;
        for (unsigned off = 0; off < n; off += 16) {
            u8 *s = walk.src.virt.addr + off, *d = walk.dst.virt.addr + off;
            if (first && enc) {
                memcpy(chain_first_plain, s, 16);
                memcpy(chain_first_iv, walk.iv, ivsize);
                first = false;
            }
            u8 c[16];
            for (unsigned i = 0; i < 16; i++)
                c[i] = enc ? s[i] ^ prev[i] ^ ctx->key[i] : s[i];
            for (unsigned i = 0; i < 16; i++) {
                if (!enc)
                    d[i] = s[i] ^ prev[i] ^ ctx->key[i];
                prev[i] = c[i];
            }
            if (enc)
                memcpy(d, c, 16);
        }
        memcpy(walk.iv, prev, ivsize);
        err = blkcipher_walk_done(desc, &walk, int(walk.nbytes - n));
    }
    return err;
}

int chain_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
    return chain_crypt(desc, dst, src, nbytes, true);
}
int chain_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
    return chain_crypt(desc, dst, src, nbytes, false);
}

void make_chain(struct crypto_alg *alg, const char *name, unsigned int ivsize)
{
    *alg = crypto_alg{};
    alg->cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    alg->cra_blocksize = 16;
    alg->cra_ctxsize = sizeof(struct chain_ctx);
    alg->cra_priority = 100;
    alg->cra_type = &crypto_blkcipher_type;
    strlcpy(alg->cra_name, name, sizeof(alg->cra_name));
    snprintf(alg->cra_driver_name, sizeof(alg->cra_driver_name), "%s-toy", name);
    alg->cra_u.blkcipher = {chain_setkey, chain_encrypt, chain_decrypt, nullptr, 16, 16, ivsize};
}

struct givreq {
    struct skcipher_givcrypt_request *req;
    struct scatterlist sg;
    u8 data[32];
    u8 info[16];
    u8 giv[16];
};

void givreq_init(struct givreq *g, struct crypto_ablkcipher *tfm, u64 seq, u32 flags, crypto_completion_t done,
                 void *cbdata)
{
    g->req = static_cast<struct skcipher_givcrypt_request *>(
        kzalloc(sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL_CTX));
    for (unsigned i = 0; i < sizeof(g->data); i++)
        g->data[i] = u8(i + 1);
    sg_init_one(&g->sg, g->data, sizeof(g->data));
    skcipher_givcrypt_set_tfm(g->req, tfm);
    skcipher_givcrypt_set_callback(g->req, flags, done, cbdata);
    skcipher_givcrypt_set_crypt(g->req, &g->sg, &g->sg, sizeof(g->data), g->info);
    skcipher_givcrypt_set_giv(g->req, g->giv, seq);
}

unsigned count_named(const char *name, u32 type)
{
    struct crypto_alg *q;
    unsigned n = 0;

    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (!strcmp(q->cra_name, name) && !crypto_is_moribund(q) && !crypto_is_larval(q) &&
            (q->cra_flags & CRYPTO_ALG_TYPE_MASK) == type)
            n++;
    }
    up_read(&crypto_alg_sem);
    return n;
}

void chainiv_for_short_ivs(ktest *t)
{
    static struct crypto_alg c8;
    make_chain(&c8, "ktcr_chain8", 8);
    KT_EXPECT_EQ(t, crypto_register_alg(&c8), 0);
    KT_EXPECT_STREQ(t, crypto_default_geniv(&c8), "chainiv");

    // Asked for explicitly, eseqiv refuses an IV shorter than the block.
    struct crypto_template *eseqiv = crypto_lookup_template("eseqiv");
    KT_EXPECT(t, eseqiv != nullptr);
    if (eseqiv) {
        auto *param = static_cast<struct cryptomgr_param *>(kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL_CTX));
        KT_EXPECT_EQ(t, cryptomgr_parse_name(param, "eseqiv(ktcr_chain8)", CRYPTO_ALG_TYPE_GIVCIPHER,
                                             CRYPTO_ALG_TYPE_MASK),
                     0);
        KT_EXPECT_EQ(t, PTR_ERR(eseqiv->alloc(param->tb)), -EINVAL);
        kfree(param);
        module_put(eseqiv->module);
    }

    // The synchronous generator, by default.
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("ktcr_chain8", 0, CRYPTO_ALG_ASYNC);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (IS_ERR(tfm)) {
        crypto_unregister_alg(&c8);
        return;
    }
    struct crypto_alg *alg = crypto_ablkcipher_tfm(tfm)->__crt_alg;
    KT_EXPECT_EQ(t, alg->cra_flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV | CRYPTO_ALG_ASYNC),
                 CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV);
    KT_EXPECT_STREQ(t, alg->cra_driver_name, "ktcr_chain8-toy");
    KT_EXPECT_EQ(t, crypto_ablkcipher_ivsize(tfm), 8);

    u8 key[16] = {0x33};
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(tfm, key, 15), -EINVAL);
    // Keys go to the cipher under the generator, and its flags tell.
    KT_EXPECT(t, crypto_ablkcipher_get_flags(skcipher_geniv_cipher(tfm)) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(tfm, key, 16), 0);

    static struct givreq g1, g2;
    givreq_init(&g1, tfm, 0, 0, nullptr, nullptr);
    givreq_init(&g2, tfm, 0, 0, nullptr, nullptr);
    KT_EXPECT_EQ(t, crypto_skcipher_givencrypt(g1.req), 0);
    KT_EXPECT_EQ(t, memcmp(chain_first_iv, g1.giv, 8), 0);
    KT_EXPECT_EQ(t, crypto_skcipher_givencrypt(g2.req), 0);
    // The second IV is the first one's chaining value: its last block.
    KT_EXPECT_EQ(t, memcmp(g2.giv, g1.data + 16, 8), 0);
    KT_EXPECT_EQ(t, memcmp(chain_first_iv, g2.giv, 8), 0);
    kfree(g1.req);
    kfree(g2.req);
    crypto_free_ablkcipher(tfm);

    KT_EXPECT_EQ(t, count_named("ktcr_chain8", CRYPTO_ALG_TYPE_GIVCIPHER), 1);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&c8), 0);
    KT_EXPECT_EQ(t, count_named("ktcr_chain8", CRYPTO_ALG_TYPE_GIVCIPHER), 0);
}

void eseqiv_for_block_sized_ivs(ktest *t)
{
    static struct crypto_alg c16;
    make_chain(&c16, "ktcr_chain16", 16);
    KT_EXPECT_EQ(t, crypto_register_alg(&c16), 0);

    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("ktcr_chain16", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (IS_ERR(tfm)) {
        crypto_unregister_alg(&c16);
        return;
    }
    struct crypto_alg *alg = crypto_ablkcipher_tfm(tfm)->__crt_alg;
    KT_EXPECT_STREQ(t, alg->cra_name, "ktcr_chain16");
    KT_EXPECT_STREQ(t, alg->cra_driver_name, "ktcr_chain16-toy");
    KT_EXPECT_EQ(t, alg->cra_flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_GIVCIPHER);

    // A second allocation finds the generator: no second one is built.
    struct crypto_ablkcipher *again = crypto_alloc_ablkcipher("ktcr_chain16", 0, 0);
    KT_EXPECT(t, !IS_ERR(again) && crypto_ablkcipher_tfm(again)->__crt_alg == alg);
    if (!IS_ERR(again))
        crypto_free_ablkcipher(again);
    KT_EXPECT_EQ(t, count_named("ktcr_chain16", CRYPTO_ALG_TYPE_GIVCIPHER), 1);

    u8 key[16] = {};
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(tfm, key, 16), 0);
    static struct givreq g;
    givreq_init(&g, tfm, 1, 0, nullptr, nullptr);
    KT_EXPECT_EQ(t, crypto_skcipher_givencrypt(g.req), 0);

    // The first block encrypted is the sequence number, zero-filled in front.
    const u8 seq1[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    KT_EXPECT_EQ(t, memcmp(chain_first_plain, seq1, 16), 0);
    // The generated IV is that block's ciphertext under the salt: with a
    // zero key, seq ^ salt, and the salt is the IV the cipher was given.
    u8 want[16];
    for (unsigned i = 0; i < 16; i++)
        want[i] = seq1[i] ^ chain_first_iv[i];
    KT_EXPECT_EQ(t, memcmp(g.giv, want, 16), 0);
    // The payload follows in the same chain.
    for (unsigned i = 0; i < 16; i++)
        KT_EXPECT_EQ(t, g.data[i], u8((i + 1) ^ g.giv[i]));

    // Room for the IV right in front of the data: it is made there, in
    // the same chain, and comes out the same.
    static struct givreq in_place;
    givreq_init(&in_place, tfm, 1, 0, nullptr, nullptr);
    auto *joined = static_cast<u8 *>(kmalloc(16 + sizeof(in_place.data), GFP_KERNEL_CTX));
    KT_EXPECT(t, joined != nullptr);
    if (joined) {
        memset(joined, 0xee, 16);
        memcpy(joined + 16, in_place.data, sizeof(in_place.data));
        sg_init_one(&in_place.sg, joined + 16, sizeof(in_place.data));
        skcipher_givcrypt_set_giv(in_place.req, joined, 1);
        memset(chain_first_plain, 0, sizeof(chain_first_plain));
        KT_EXPECT_EQ(t, crypto_skcipher_givencrypt(in_place.req), 0);
        KT_EXPECT_EQ(t, memcmp(chain_first_plain, seq1, 16), 0);
        KT_EXPECT_EQ(t, memcmp(joined, g.giv, 16), 0);
        KT_EXPECT_EQ(t, memcmp(joined + 16, g.data, sizeof(g.data)), 0);
        kfree(joined);
    }
    kfree(in_place.req);

    kfree(g.req);
    crypto_free_ablkcipher(tfm);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&c16), 0);
}

// The asynchronous chainiv: requests that arrive while one owns the
// transform wait in its queue of 100.
struct crypto_ablkcipher *queue_tfm;
struct givreq *queue_reqs;
int queue_results[102];
atomic_t queue_done;

void queue_done_cb(struct crypto_async_request *, int err)
{
    if (err == -EINPROGRESS)
        return;
    if (!err)
        atomic_inc(&queue_done);
}

void fill_queue(void)
{
    for (int i = 0; i < 102; i++)
        queue_results[i] = crypto_skcipher_givencrypt(queue_reqs[i].req);
}

void async_chainiv_queue(ktest *t)
{
    static struct crypto_alg cq;
    make_chain(&cq, "ktcr_chainq", 8);
    KT_EXPECT_EQ(t, crypto_register_alg(&cq), 0);

    queue_tfm = crypto_alloc_ablkcipher("ktcr_chainq", 0, 0);
    KT_EXPECT(t, !IS_ERR(queue_tfm));
    if (IS_ERR(queue_tfm)) {
        crypto_unregister_alg(&cq);
        return;
    }
    KT_EXPECT(t, crypto_ablkcipher_tfm(queue_tfm)->__crt_alg->cra_flags & CRYPTO_ALG_ASYNC);
    u8 key[16] = {};
    KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(queue_tfm, key, 16), 0);

    queue_reqs = static_cast<struct givreq *>(kzalloc(sizeof(struct givreq) * 103, GFP_KERNEL_CTX));
    atomic_set(&queue_done, 0);
    for (int i = 0; i < 102; i++)
        givreq_init(&queue_reqs[i], queue_tfm, 0, i == 101 ? CRYPTO_TFM_REQ_MAY_BACKLOG : 0, queue_done_cb, nullptr);
    givreq_init(&queue_reqs[102], queue_tfm, 0, 0, queue_done_cb, nullptr);

    // The first request owns the transform while the cipher runs; the
    // cipher submits the others from there.
    chain_hook = fill_queue;
    KT_EXPECT_EQ(t, crypto_skcipher_givencrypt(queue_reqs[102].req), 0);
    for (int i = 0; i < 100; i++)
        KT_EXPECT_EQ(t, queue_results[i], -EINPROGRESS);
    KT_EXPECT_EQ(t, queue_results[100], -EBUSY); // not queued
    KT_EXPECT_EQ(t, queue_results[101], -EBUSY); // queued on the backlog

    // Freeing waits for every queued request.
    KT_EXPECT(t, wait_until([] { return atomic_read(&queue_done) >= 101; }));
    KT_EXPECT_EQ(t, atomic_read(&queue_done), 101);
    KT_EXPECT(t, wait_until([] {
        auto *ctx_state = static_cast<bitmap_word *>(crypto_ablkcipher_ctx(queue_tfm));
        return !test_bit(0, ctx_state);
    }));

    for (int i = 0; i < 103; i++)
        kfree(queue_reqs[i].req);
    kfree(queue_reqs);
    crypto_free_ablkcipher(queue_tfm);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&cq), 0);
}

// ---- AEAD

int aead_nop_setkey(struct crypto_aead *, const u8 *, unsigned int) { return 0; }
int aead_nop(struct aead_request *) { return 0; }
int aead_nop_giv(struct aead_givcrypt_request *) { return 0; }

struct crypto_template aeadgen_tmpl;

struct crypto_instance *aeadgen_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = aead_geniv_alloc(&aeadgen_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        return inst;
    inst->alg.cra_aead.givencrypt = aead_nop_giv;
    inst->alg.cra_init = aead_geniv_init;
    inst->alg.cra_exit = aead_geniv_exit;
    return inst;
}

void make_aead(struct crypto_alg *alg, const char *name, const struct crypto_type *type, unsigned ivsize,
               unsigned maxauthsize, const char *geniv)
{
    *alg = crypto_alg{};
    alg->cra_flags = CRYPTO_ALG_TYPE_AEAD;
    alg->cra_blocksize = 1;
    alg->cra_type = type;
    strlcpy(alg->cra_name, name, sizeof(alg->cra_name));
    snprintf(alg->cra_driver_name, sizeof(alg->cra_driver_name), "%s-toy", name);
    alg->cra_u.aead = {aead_nop_setkey, nullptr, aead_nop, aead_nop, nullptr, nullptr, geniv, ivsize, maxauthsize};
}

void aead_tag_size_and_generators(ktest *t)
{
    static struct crypto_alg niv, nogen, big;
    strlcpy(aeadgen_tmpl.name, "ktcr_aeadgen", sizeof(aeadgen_tmpl.name));
    aeadgen_tmpl.alloc = aeadgen_alloc;
    aeadgen_tmpl.free = aead_geniv_free;
    KT_EXPECT_EQ(t, crypto_register_template(&aeadgen_tmpl), 0);

    make_aead(&niv, "ktcr_aead", &crypto_nivaead_type, 8, 16, "ktcr_aeadgen");
    make_aead(&nogen, "ktcr_aead_nogen", &crypto_nivaead_type, 8, 16, "ktcr_nosuchgen");
    make_aead(&big, "ktcr_aead_big", &crypto_aead_type, 8, 1024, nullptr);
    KT_EXPECT_EQ(t, crypto_register_alg(&niv), 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&nogen), 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&big), 0);

    struct crypto_aead *tfm = crypto_alloc_aead("ktcr_aead", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        KT_EXPECT(t, crypto_aead_tfm(tfm)->__crt_alg->cra_type == &crypto_aead_type);
        KT_EXPECT_EQ(t, crypto_aead_authsize(tfm), 16);
        KT_EXPECT_EQ(t, crypto_aead_setauthsize(tfm, 17), -EINVAL);
        KT_EXPECT_EQ(t, crypto_aead_authsize(tfm), 16);
        KT_EXPECT_EQ(t, crypto_aead_setauthsize(tfm, 12), 0);
        KT_EXPECT_EQ(t, crypto_aead_authsize(tfm), 12);
        KT_EXPECT_EQ(t, crypto_aead_authsize(aead_geniv_base(tfm)), 12);
        crypto_free_aead(tfm);
    }
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_aead("ktcr_aead_nogen", 0, 0)), -ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_aead("ktcr_aead_big", 0, 0)), -EINVAL);

    KT_EXPECT_EQ(t, crypto_unregister_alg(&big), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&nogen), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&niv), 0);
    crypto_unregister_template(&aeadgen_tmpl);
}

// ---- Hashes: an order-dependent toy sum, counted calls

struct sum_state {
    u32 a, b;
    u32 n;
};

atomic_t sum_digests;

int sum_init(struct shash_desc *desc)
{
    *static_cast<struct sum_state *>(shash_desc_ctx(desc)) = {1, 0, 0};
    return 0;
}

int sum_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    auto *s = static_cast<struct sum_state *>(shash_desc_ctx(desc));
    for (unsigned i = 0; i < len; i++) {
        s->a = s->a * 31 + data[i];
        s->b ^= u32(data[i]) << (s->n++ % 24);
    }
    return 0;
}

int sum_final(struct shash_desc *desc, u8 *out)
{
    auto *s = static_cast<struct sum_state *>(shash_desc_ctx(desc));
    memcpy(out, &s->a, 4);
    memcpy(out + 4, &s->b, 4);
    return 0;
}

int sum_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    atomic_inc(&sum_digests);
    return sum_init(desc) ?: sum_update(desc, data, len) ?: sum_final(desc, out);
}

void make_sum(struct shash_alg *alg, const char *name, unsigned descsize)
{
    *alg = shash_alg{};
    alg->init = sum_init;
    alg->update = sum_update;
    alg->final = sum_final;
    alg->digest = sum_digest;
    alg->descsize = descsize;
    alg->digestsize = 8;
    alg->base.cra_blocksize = 1;
    strlcpy(alg->base.cra_name, name, sizeof(alg->base.cra_name));
}

void shash_of(struct crypto_shash *tfm, const u8 *data, unsigned len, u8 *out)
{
    char buf[sizeof(struct shash_desc) + 64] __aligned(8);
    auto *desc = reinterpret_cast<struct shash_desc *>(buf);
    desc->tfm = tfm;
    desc->flags = 0;
    crypto_shash_digest(desc, data, len, out);
}

// A true ahash over the walk, whose final checks the result's alignment.
bool ahash_saw_misaligned;

int toy_ahash_init(struct ahash_request *req)
{
    *static_cast<u32 *>(ahash_request_ctx(req)) = 0;
    return 0;
}

int toy_ahash_update(struct ahash_request *req)
{
    auto *sum = static_cast<u32 *>(ahash_request_ctx(req));
    struct crypto_hash_walk walk;
    int n;
    for (n = crypto_hash_walk_first(req, &walk); n > 0;) {
        for (int i = 0; i < n; i++)
            *sum += u8(walk.data[i]);
        n = crypto_hash_walk_done(&walk, 0);
    }
    return n;
}

int toy_ahash_final(struct ahash_request *req)
{
    if (reinterpret_cast<unsigned long>(req->result) & 3)
        ahash_saw_misaligned = true;
    u32 sum = *static_cast<u32 *>(ahash_request_ctx(req));
    for (unsigned i = 0; i < 8; i++)
        req->result[i] = u8(sum + i);
    return 0;
}

int toy_ahash_digest(struct ahash_request *req)
{
    return toy_ahash_init(req) ?: toy_ahash_update(req) ?: toy_ahash_final(req);
}

int toy_ahash_cra_init(struct crypto_tfm *tfm)
{
    __crypto_ahash_cast(tfm)->reqsize = sizeof(u32);
    return 0;
}

void hash_adapters(ktest *t)
{
    static struct shash_alg sum, big;
    make_sum(&big, "ktcr_bigdesc", 600);
    KT_EXPECT_EQ(t, crypto_register_shash(&big), -EINVAL);

    make_sum(&sum, "ktcr_sum", sizeof(struct sum_state));
    KT_EXPECT_EQ(t, crypto_register_shash(&sum), 0);
    KT_EXPECT_STREQ(t, sum.base.cra_driver_name, "ktcr_sum-generic");
    KT_EXPECT_EQ(t, sum.statesize, sizeof(struct sum_state)); // no export of its own

    struct crypto_shash *shash = crypto_alloc_shash("ktcr_sum", 0, 0);
    struct crypto_tfm *base = crypto_alloc_base("ktcr_sum", CRYPTO_ALG_TYPE_HASH, 0x8e);
    u8 *page = reinterpret_cast<u8 *>(__get_free_page(GFP_KERNEL_CTX));
    KT_EXPECT(t, !IS_ERR(shash) && !IS_ERR(base) && page);
    if (IS_ERR(shash) || IS_ERR(base) || !page)
        goto out;

    {
        KT_EXPECT_EQ(t, crypto_shash_descsize(shash), sizeof(struct sum_state));
        KT_EXPECT_EQ(t, crypto_shash_setkey(shash, page, 4), -ENOSYS);
        for (unsigned i = 0; i < PAGE_SIZE; i++)
            page[i] = u8(i * 13 + 5);

        struct crypto_hash *hash = __crypto_hash_cast(base);
        struct hash_desc hdesc = {hash, 0};
        KT_EXPECT_EQ(t, crypto_hash_digestsize(hash), 8);
        u8 want[8], got[8];
        struct scatterlist sg[2];

        // Up to the page's end exactly: init, update and final.
        sg_init_one(sg, page + 4000, 96);
        shash_of(shash, page + 4000, 96, want);
        atomic_set(&sum_digests, 0);
        KT_EXPECT_EQ(t, crypto_hash_digest(&hdesc, sg, 96, got), 0);
        KT_EXPECT_EQ(t, atomic_read(&sum_digests), 0);
        KT_EXPECT_EQ(t, memcmp(got, want, 8), 0);

        // One byte short of it: one mapping, one digest call.
        shash_of(shash, page + 4000, 95, want);
        atomic_set(&sum_digests, 0);
        KT_EXPECT_EQ(t, crypto_hash_digest(&hdesc, sg, 95, got), 0);
        KT_EXPECT_EQ(t, atomic_read(&sum_digests), 1);
        KT_EXPECT_EQ(t, memcmp(got, want, 8), 0);

        // Two entries equal the concatenation.
        sg_init_table(sg, 2);
        set_buf(&sg[0], page + 100, 30);
        set_buf(&sg[1], page + 1000, 50);
        u8 joined[80];
        memcpy(joined, page + 100, 30);
        memcpy(joined + 30, page + 1000, 50);
        shash_of(shash, joined, 80, want);
        KT_EXPECT_EQ(t, crypto_hash_digest(&hdesc, sg, 80, got), 0);
        KT_EXPECT_EQ(t, memcmp(got, want, 8), 0);
        KT_EXPECT_EQ(t, crypto_hash_init(&hdesc), 0);
        KT_EXPECT_EQ(t, crypto_hash_update(&hdesc, sg, 80), 0);
        KT_EXPECT_EQ(t, crypto_hash_final(&hdesc, got), 0);
        KT_EXPECT_EQ(t, memcmp(got, want, 8), 0);

        // Export in the middle, import into a fresh descriptor.
        char b1[sizeof(struct shash_desc) + 64] __aligned(8), b2[sizeof(struct shash_desc) + 64] __aligned(8);
        auto *d1 = reinterpret_cast<struct shash_desc *>(b1), *d2 = reinterpret_cast<struct shash_desc *>(b2);
        struct sum_state mid;
        d1->tfm = d2->tfm = shash;
        d1->flags = d2->flags = 0;
        KT_EXPECT_EQ(t, crypto_shash_init(d1), 0);
        KT_EXPECT_EQ(t, crypto_shash_update(d1, joined, 33), 0);
        KT_EXPECT_EQ(t, crypto_shash_export(d1, &mid), 0);
        KT_EXPECT_EQ(t, crypto_shash_import(d2, &mid), 0);
        KT_EXPECT_EQ(t, crypto_shash_finup(d2, joined + 33, 47, got), 0);
        KT_EXPECT_EQ(t, memcmp(got, want, 8), 0);
    }

out:
    if (page)
        free_page(reinterpret_cast<unsigned long>(page));
    if (!IS_ERR(base))
        crypto_free_tfm(base);
    if (!IS_ERR(shash))
        crypto_free_shash(shash);
    KT_EXPECT_EQ(t, crypto_unregister_shash(&sum), 0);
}

void ahash_result_at_odd_address(ktest *t)
{
    static struct ahash_alg alg;
    alg = ahash_alg{};
    alg.init = toy_ahash_init;
    alg.update = toy_ahash_update;
    alg.final = toy_ahash_final;
    alg.digest = toy_ahash_digest;
    alg.halg.digestsize = 8;
    alg.halg.base.cra_blocksize = 1;
    alg.halg.base.cra_alignmask = 3;
    alg.halg.base.cra_init = toy_ahash_cra_init;
    strlcpy(alg.halg.base.cra_name, "ktcr_ahash", sizeof(alg.halg.base.cra_name));
    KT_EXPECT_EQ(t, crypto_register_ahash(&alg), 0);

    struct crypto_ahash *tfm = crypto_alloc_ahash("ktcr_ahash", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL_CTX);
        auto *data = static_cast<u8 *>(kmalloc(5, GFP_KERNEL_CTX));
        for (unsigned i = 0; i < 5; i++)
            data[i] = u8(i + 1);
        u8 out[16] __aligned(4);
        struct scatterlist sg;
        memset(out, 0xcc, sizeof(out));
        sg_init_one(&sg, data, 5);
        ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
        ahash_request_set_crypt(req, &sg, out + 1, 5);
        ahash_saw_misaligned = false;

        KT_EXPECT_EQ(t, crypto_ahash_init(req), 0);
        KT_EXPECT_EQ(t, crypto_ahash_update(req), 0);
        KT_EXPECT_EQ(t, crypto_ahash_final(req), 0);
        KT_EXPECT(t, !ahash_saw_misaligned);
        KT_EXPECT(t, req->result == out + 1);
        KT_EXPECT_EQ(t, out[0], 0xcc);
        for (unsigned i = 0; i < 8; i++)
            KT_EXPECT_EQ(t, out[1 + i], u8(15 + i));
        for (unsigned i = 9; i < sizeof(out); i++)
            KT_EXPECT_EQ(t, out[i], 0xcc);

        // The default finup of an ahash without one.
        memset(out, 0xcc, sizeof(out));
        KT_EXPECT_EQ(t, crypto_ahash_init(req), 0);
        KT_EXPECT_EQ(t, crypto_ahash_finup(req), 0);
        KT_EXPECT_EQ(t, out[1], 15);
        KT_EXPECT_EQ(t, out[9], 0xcc);
        KT_EXPECT_EQ(t, crypto_ahash_setkey(tfm, data, 4), -ENOSYS);

        ahash_request_free(req);
        kfree(data);
        crypto_free_ahash(tfm);
    }
    KT_EXPECT_EQ(t, crypto_unregister_ahash(&alg), 0);
}

// ---- An asynchronous block cipher (XOR with the key, as the toy cipher)
// whose requests complete from a work item on the system workqueue: the
// road no built-in takes.  A caller that asks for a synchronous cipher
// never gets it.

struct async_job {
    struct work_struct work;
    struct ablkcipher_request *req;
    struct task_struct *ran_on;
};
async_job the_job;

void async_work(struct work_struct *work)
{
    auto *job = container_of(work, struct async_job, work);
    struct ablkcipher_request *req = job->req;
    auto *ctx = static_cast<struct xor_ctx *>(crypto_ablkcipher_ctx(crypto_ablkcipher_reqtfm(req)));
    u8 block[16];
    for (unsigned int at = 0; at < req->nbytes; at += 16) {
        scatterwalk_map_and_copy(block, req->src, at, 16, 0);
        for (unsigned int i = 0; i < 16; i++)
            block[i] ^= ctx->key[i];
        scatterwalk_map_and_copy(block, req->dst, at, 16, 1);
    }
    job->ran_on = current;
    req->base.complete(&req->base, 0);
}

int async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    return xor_setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

int async_crypt(struct ablkcipher_request *req)
{
    if (req->nbytes % 16)
        return -EINVAL;
    the_job.req = req;
    the_job.ran_on = nullptr;
    INIT_WORK(&the_job.work, async_work);
    queue_work(system_wq, &the_job.work);
    return -EINPROGRESS;
}

struct async_wait {
    struct completion done;
    int err;
};

void async_done(struct crypto_async_request *req, int err)
{
    auto *w = static_cast<struct async_wait *>(req->data);
    w->err = err;
    complete(&w->done);
}

void async_cipher_completes_from_a_work_item(ktest *t)
{
    static struct crypto_alg alg;
    alg = crypto_alg{};
    alg.cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER | CRYPTO_ALG_ASYNC;
    alg.cra_blocksize = 16;
    alg.cra_ctxsize = sizeof(struct xor_ctx);
    alg.cra_type = &crypto_ablkcipher_type;
    strlcpy(alg.cra_name, "ktcr_async", sizeof(alg.cra_name));
    strlcpy(alg.cra_driver_name, "ktcr_async-wq", sizeof(alg.cra_driver_name));
    alg.cra_ablkcipher.setkey = async_setkey;
    alg.cra_ablkcipher.encrypt = async_crypt;
    alg.cra_ablkcipher.decrypt = async_crypt;
    alg.cra_ablkcipher.min_keysize = 16;
    alg.cra_ablkcipher.max_keysize = 16;
    KT_EXPECT_EQ(t, crypto_register_alg(&alg), 0);

    struct crypto_ablkcipher *sync = crypto_alloc_ablkcipher("ktcr_async", 0, CRYPTO_ALG_ASYNC);
    KT_EXPECT_EQ(t, PTR_ERR(sync), -ENOENT);
    if (!IS_ERR(sync))
        crypto_free_ablkcipher(sync);

    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("ktcr_async", 0, 0);
    u8 *buf = static_cast<u8 *>(kmalloc(48, GFP_KERNEL_CTX));
    KT_EXPECT(t, !IS_ERR(tfm) && buf);
    if (!IS_ERR(tfm) && buf) {
        KT_EXPECT(t, crypto_tfm_alg_type(crypto_ablkcipher_tfm(tfm)) == CRYPTO_ALG_TYPE_ABLKCIPHER);
        u8 key[16];
        for (unsigned int i = 0; i < 16; i++)
            key[i] = u8(0x40 + i);
        KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(tfm, key, 16), 0);
        for (unsigned int i = 0; i < 48; i++)
            buf[i] = u8(i);
        struct scatterlist sg;
        sg_init_one(&sg, buf, 48);
        struct ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL_CTX);
        KT_EXPECT(t, req != nullptr);
        if (req) {
            static struct async_wait w;
            init_completion(&w.done);
            w.err = 1;
            ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, async_done, &w);
            ablkcipher_request_set_crypt(req, &sg, &sg, 48, nullptr);
            KT_EXPECT_EQ(t, crypto_ablkcipher_encrypt(req), -EINPROGRESS);
            wait_for_completion(&w.done);
            KT_EXPECT_EQ(t, w.err, 0);
            KT_EXPECT(t, the_job.ran_on != nullptr && the_job.ran_on != current);
            bool right = true;
            for (unsigned int i = 0; i < 48; i++)
                right &= buf[i] == u8(i ^ key[i % 16]);
            KT_EXPECT(t, right);
            // A length that is no whole number of blocks is refused at once.
            ablkcipher_request_set_crypt(req, &sg, &sg, 40, nullptr);
            KT_EXPECT_EQ(t, crypto_ablkcipher_encrypt(req), -EINVAL);
            ablkcipher_request_free(req);
        }
    }
    kfree(buf);
    if (!IS_ERR(tfm))
        crypto_free_ablkcipher(tfm);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&alg), 0);
}

} // namespace

KTEST_SUITE(crypto, KTEST_CASE(default_generator_shared_then_freed), KTEST_CASE(priority_against_driver_names),
            KTEST_CASE(registration_rules), KTEST_CASE(unknown_name_is_enoent_after_one_request),
            KTEST_CASE(signal_during_retry_is_eintr), KTEST_CASE(queue_limit_and_backlog),
            KTEST_CASE(two_first_lookups_build_one_instance), KTEST_CASE(unregistering_under_an_instance),
            KTEST_CASE(higher_priority_displaces_and_rebinds), KTEST_CASE(chainiv_for_short_ivs),
            KTEST_CASE(eseqiv_for_block_sized_ivs), KTEST_CASE(async_chainiv_queue),
            KTEST_CASE(aead_tag_size_and_generators), KTEST_CASE(hash_adapters),
            KTEST_CASE(ahash_result_at_odd_address), KTEST_CASE(async_cipher_completes_from_a_work_item));
