// The built-in policy, the loader run at the trigger program's first
// execution, and activation.
//
// Until activation every mode reads as disabled and every writer counts
// as a manager, so the loader writes the real policy through the control
// files like any administrator.  Activation is one-way: the profiles the
// existing domains use must then be defined, or the kernel stops, since
// enforcing a policy that names undefined profiles would silently enforce
// nothing.
#include "control.h"

#include "util.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kmod.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>

namespace {

const char *sumivo_loader;
const char *sumivo_trigger;
// The loader has been started; it runs once, even if activation follows
// only later.
bool sumivo_loader_done;
// Two executions of the trigger at once start one loader.
DEFINE_MUTEX(sumivo_loader_lock);

int sumivo_loader_setup(char *str)
{
    sumivo_loader = str;
    return 1;
}

int sumivo_trigger_setup(char *str)
{
    sumivo_trigger = str;
    return 1;
}

// The loader, following symbolic links, must exist.
bool sumivo_policy_loader_exists(const char *loader)
{
    struct path path;
    if (kern_path(loader, LK_FOLLOW, &path)) {
        pr_info("Not activating Mandatory Access Control as %s does not exist.\n", loader);
        return false;
    }
    path_put(&path);
    return true;
}

// The built-in texts, one per file kind, in the order they are applied.
constexpr struct {
    u8 type;
    const char *text;
} sumivo_builtin[] = {
    {SUMIVO_PROFILE, ""},
    {SUMIVO_EXCEPTIONPOLICY, "initialize_domain /sbin/modprobe from any\n"
                             "initialize_domain /sbin/hotplug from any\n"},
    {SUMIVO_DOMAINPOLICY, ""},
    {SUMIVO_MANAGER, ""},
    {SUMIVO_STAT, ""},
};
// Room for the longest built-in line.
constexpr size_t SUMIVO_BUILTIN_LINE_MAX = 128;

} // namespace

__setup("Sumivo_loader=", sumivo_loader_setup);
__setup("Sumivo_trigger=", sumivo_trigger_setup);

void sumivo_load_builtin_policy(void)
{
    static char line[SUMIVO_BUILTIN_LINE_MAX];
    struct sumivo_io_buffer head;
    const int idx = srcu_read_lock(&sumivo_ss);
    for (const auto &b : sumivo_builtin) {
        sumivo_prepare_builtin(&head, b.type, line, sizeof(line));
        for (const char *start = b.text; *start;) {
            const char *end = strchr(start, '\n');
            if (!end)
                break;
            const size_t len = static_cast<size_t>(end - start);
            if (len < sizeof(line)) {
                memcpy(line, start, len);
                line[len] = '\0';
                sumivo_normalize_line(line);
                sumivo_parse_policy(&head, line);
            }
            start = end + 1;
        }
    }
    srcu_read_unlock(&sumivo_ss, idx);
}

void sumivo_load_policy(const char *filename)
{
    if (READ_ONCE(sumivo_policy_loaded) || READ_ONCE(sumivo_loader_done))
        return;
    const char *trigger = sumivo_trigger ? sumivo_trigger : "/sbin/init";
    if (strcmp(filename, trigger))
        return;
    const char *loader = sumivo_loader ? sumivo_loader : "/sbin/sumivo-init";
    mutex_lock(&sumivo_loader_lock);
    if (!sumivo_policy_loaded && !sumivo_loader_done && sumivo_policy_loader_exists(loader)) {
        sumivo_loader_done = true;
        pr_info("Calling %s to load policy. Please wait.\n", loader);
        char *argv[2] = {const_cast<char *>(loader), nullptr};
        char *envp[3] = {const_cast<char *>("HOME=/"), const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                         nullptr};
        call_usermodehelper(argv[0], argv, envp, UMH_WAIT_PROC);
        sumivo_check_profile();
    }
    mutex_unlock(&sumivo_loader_lock);
}

void sumivo_check_profile(void)
{
    const int idx = srcu_read_lock(&sumivo_ss);
    WRITE_ONCE(sumivo_policy_loaded, true);
    pr_info("Sumivo: " SUMIVO_VERSION "\n");
    struct sumivo_domain_info *domain;
    list_for_each_entry_rcu(domain, &sumivo_domain_list, list)
    {
        const struct sumivo_policy_namespace *ns = domain->ns;
        const u8 profile = domain->profile;
        if (ns->profile_version != SUMIVO_PROFILE_VERSION)
            pr_err("Profile version %u is not supported.\n", ns->profile_version);
        else if (!READ_ONCE(ns->profile_ptr[profile]))
            pr_err("Profile %u (used by '%s') is not defined.\n", profile, domain->domainname->name);
        else
            continue;
        pr_err("Userland tools for Sumivo 2.5 must be installed and policy must be initialized.\n");
        pr_err("Please see the README of the Sumivo 2.5 release for the policy the loader must write.\n");
        panic("STOP!");
    }
    srcu_read_unlock(&sumivo_ss, idx);
    pr_info("Mandatory Access Control activated.\n");
}
