// /proc/crypto: one block per entry of the algorithm list, larvals
// included, newest first.  Readers hold crypto_alg_sem for reading for the
// whole of one read, so no entry goes away while it is printed.  Also the
// report helper the types' report slots share.
#include <tovix/crypto/internal.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/nlattr.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>

// The file operations name only the slots a sequence file uses.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

void *c_start(struct seq_file *, loff_t *pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

void *c_next(struct seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

void c_stop(struct seq_file *, void *) { up_read(&crypto_alg_sem); }

const char *module_name_of(const struct crypto_alg *alg)
{
    return alg->cra_module ? alg->cra_module->name : "kernel";
}

int c_show(struct seq_file *m, void *p)
{
    struct crypto_alg *alg = list_entry(static_cast<struct list_head *>(p), struct crypto_alg, cra_list);

    seq_printf(m, "name         : %s\n", alg->cra_name);
    seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
    seq_printf(m, "module       : %s\n", module_name_of(alg));
    seq_printf(m, "priority     : %d\n", alg->cra_priority);
    seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
    seq_printf(m, "selftest     : %s\n", alg->cra_flags & CRYPTO_ALG_TESTED ? "passed" : "unknown");

    if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
        goto out;
    }

    if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(m, alg);
        goto out;
    }

    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
        break;
    case CRYPTO_ALG_TYPE_COMPRESS:
        seq_printf(m, "type         : compression\n");
        break;
    default:
        seq_printf(m, "type         : unknown\n");
        break;
    }

out:
    seq_putc(m, '\n');
    return 0;
}

const struct seq_operations crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

int crypto_info_open(struct inode *, struct file *file) { return seq_open(file, &crypto_seq_ops); }

const struct file_operations proc_crypto_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = crypto_info_open,
    .release = seq_release,
};

int __init crypto_proc_init(void)
{
    return proc_create("crypto", 0, nullptr, &proc_crypto_ops) ? 0 : -ENOMEM;
}

} // namespace

device_initcall(crypto_proc_init);

int crypto_report_put(struct sk_buff *skb, int attrtype, const void *rec, int len)
{
    return nla_put(skb, attrtype, len, rec) ? -EMSGSIZE : 0;
}
