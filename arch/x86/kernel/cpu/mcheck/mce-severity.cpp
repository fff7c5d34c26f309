// Grading of machine-check records, and the debugfs file that tells which
// grading rules have ever matched.  The rules and the walk are in
// mce-hw-logic.h (shared with the host tests); this file only feeds them a
// record and the administrator's settings.  mce_severity runs inside the
// machine-check handler: it takes no lock, allocates nothing and prints
// nothing.
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/panic.h>
#include <tovix/seq_file.h>
#include <tovix/x86/mce.h>

#include "mce-hw-logic.h"

int mce_severity(struct mce *m, int tolerant, char **msg)
{
    const char *text = nullptr;
    int sev = mce_hw::grade(m->status, static_cast<u8>(m->mcgstatus), m->cs, mca_cfg.ser, tolerant,
                            panic_on_oops != 0, &text);
    if (msg)
        *msg = const_cast<char *>(text);
    return sev;
}

namespace {

void *s_start(struct seq_file *, loff_t *pos)
{
    if (*pos >= mce_hw::SEVERITY_RULES)
        return nullptr;
    return &mce_hw::severities[*pos];
}

void *s_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return s_start(nullptr, pos);
}

void s_stop(struct seq_file *, void *) {}

int s_show(struct seq_file *f, void *data)
{
    auto *s = static_cast<mce_hw::severity *>(data);
    seq_printf(f, "%d\t%s\n", s->covered, s->msg);
    return 0;
}

constexpr struct seq_operations severities_seq_ops = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

int severities_coverage_open(struct inode *, struct file *file) { return seq_open(file, &severities_seq_ops); }

// Any write starts the coverage count afresh; the text itself means nothing.
ssize_t severities_coverage_write(struct file *, const char *, size_t count, loff_t *)
{
    for (auto &s : mce_hw::severities)
        s.covered = 0;
    return static_cast<ssize_t>(count);
}

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constinit const struct file_operations severities_coverage_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = severities_coverage_write,
    .open = severities_coverage_open,
    .release = seq_release,
};

} // namespace

int severities_debugfs_init(void)
{
    struct dentry *dmce = mce_get_debugfs_dir();
    if (!dmce)
        return -ENOMEM;
    struct dentry *fsev = debugfs_create_file("severities-coverage", 0444, dmce, nullptr, &severities_coverage_fops);
    if (!fsev)
        return -ENOMEM;
    return 0;
}
late_initcall(severities_debugfs_init);
