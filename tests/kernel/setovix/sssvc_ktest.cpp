// The security server on the target: reloads of the policy in force and
// boolean commits while three threads ask for decisions, contexts and
// transition SIDs of labels the policy knows.  Every answer must stay
// what it was before, whichever policy record and SID table it met.
#include "stx_ktest.h"

#include "../../../security/setovix/include/classmap.h"
#include "../../../security/setovix/include/security.h"
#include "../../../security/setovix/ss/services.h"

#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

namespace {

constexpr int NR_ASKERS = 3;
constexpr int ROUNDS = 400;

const char *const kSubject = "system_u:system_r:test_t";
const char *const kFile = "system_u:object_r:test_file_t";
const char *const kExec = "system_u:object_r:test_exec_t";

// What the policy answered before the reloads began.
struct expected {
    u32 subject, file, exec, kernel;
    u32 allowed;      // test_t on test_file_t, class file
    u32 transitioned; // kernel_t executing test_exec_t
};

struct asker {
    const expected *want;
    int which; // the question this thread starts with
    int wrong;
    struct completion go, done;
};

int ask(void *arg)
{
    auto *a = static_cast<asker *>(arg);
    const expected *w = a->want;
    wait_for_completion(&a->go);
    for (int n = 0; n < ROUNDS; n++) {
        struct av_decision avd;
        u32 sid = 0;
        switch ((a->which + n) % 3) {
        case 0:
            security_compute_av(w->subject, w->file, SECCLASS_FILE, &avd);
            a->wrong += avd.allowed != w->allowed;
            break;
        case 1:
            a->wrong += !stx_sid_is(w->file, kFile) || !stx_sid_is(w->subject, kSubject);
            break;
        case 2:
            a->wrong += security_transition_sid(w->kernel, w->exec, SECCLASS_PROCESS, nullptr, &sid) ||
                        sid != w->transitioned;
            break;
        }
    }
    complete(&a->done);
    return 0;
}

u32 sid_of(ktest *t, const char *ctx)
{
    u32 sid = 0;
    KT_EXPECT_EQ(t, security_context_to_sid(ctx, strlen(ctx), &sid, GFP_KERNEL_CTX), 0);
    return sid;
}

void reload_while_asked(ktest *t)
{
    int rc = stx_ktest_policy();
    if (rc == -ENOENT) {
        pr_info("setovix_sssvc: the image carries no test policy\n");
        return;
    }
    KT_EXPECT_EQ(t, rc, 0);
    if (rc)
        return;
    static expected want;
    want.subject = sid_of(t, kSubject);
    want.file = sid_of(t, kFile);
    want.exec = sid_of(t, kExec);
    want.kernel = SECINITSID_KERNEL;
    struct av_decision avd;
    security_compute_av(want.subject, want.file, SECCLASS_FILE, &avd);
    want.allowed = avd.allowed;
    KT_EXPECT(t, want.allowed != 0);
    KT_EXPECT_EQ(t, security_transition_sid(want.kernel, want.exec, SECCLASS_PROCESS, nullptr, &want.transitioned), 0);
    KT_EXPECT(t, stx_sid_is(want.transitioned, kSubject));

    void *image = nullptr;
    size_t len = 0;
    KT_EXPECT_EQ(t, security_read_policy(&image, &len), 0);
    if (!image)
        return;
    int nbools = 0, *values = nullptr;
    char **names = nullptr;
    KT_EXPECT_EQ(t, security_get_bools(&nbools, &names, &values), 0);

    static asker askers[NR_ASKERS];
    for (int i = 0; i < NR_ASKERS; i++) {
        askers[i] = asker{&want, i, 0, {}, {}};
        init_completion(&askers[i].go);
        init_completion(&askers[i].done);
        struct task_struct *k = kthread_run(ask, &askers[i], "kt-stx-ask");
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k))
            complete(&askers[i].done);
    }
    for (auto &a : askers)
        complete(&a.go);
    // Reload and commit until every asker is through, at least a few times.
    u32 seq = latest_granting;
    int changes = 0;
    for (;;) {
        bool all_done = true;
        for (auto &a : askers)
            all_done &= completion_done(&a.done);
        if (all_done && changes >= 6)
            break;
        if (changes % 2 == 0)
            KT_EXPECT_EQ(t, security_load_policy(image, len), 0);
        else
            KT_EXPECT_EQ(t, security_set_bools(nbools, values), 0);
        changes++;
    }
    for (auto &a : askers) {
        wait_for_completion(&a.done);
        KT_EXPECT_EQ(t, a.wrong, 0);
    }
    KT_EXPECT_EQ(t, latest_granting, seq + changes);
    // New contexts are made again once the reloads are over.
    u32 fresh;
    KT_EXPECT_EQ(t, security_context_to_sid_force("sssvc_u:object_r:test_file_t", 28, &fresh), 0);
    for (int i = 0; i < nbools; i++)
        kfree(names[i]);
    kfree(names);
    kfree(values);
    vfree(image);
}

} // namespace

KTEST_SUITE(setovix_sssvc, KTEST_CASE(reload_while_asked));
