// Sumivo program execution's policy side, in the kernel.sumivo boots
// (policy unloaded): the transition-control, aggregator and "misc env"
// parsers, the namespace lookup and the domain creation rules.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../security/sumivo/domain.h"
#include "../../../security/sumivo/util.h"

namespace {

// A writable copy of a policy line, as the control files hand it over.
struct line_buf {
    char text[256];
    explicit line_buf(const char *s) { strlcpy(text, s, sizeof text); }
};

struct sumivo_acl_param param_for(char *data, bool is_delete, struct list_head *list = nullptr)
{
    struct sumivo_acl_param p = {};
    p.data = data;
    p.list = list;
    p.ns = &sumivo_kernel_namespace;
    p.is_delete = is_delete;
    return p;
}

const char *name_or_any(const struct sumivo_path_info *n) { return n ? n->name : "any"; }

struct sumivo_transition_control *last_control()
{
    struct list_head *list = &sumivo_kernel_namespace.policy_list[SUMIVO_ID_TRANSITION_CONTROL];
    if (list_empty(list))
        return nullptr;
    return list_entry(list->prev, struct sumivo_transition_control, head.list);
}

// Each line is parsed into its fields, is found again by a delete of the
// same text, and a second delete finds nothing.
void transition_control_lines(ktest *t)
{
    struct row {
        const char *line;
        u8 type;
        int rc;
        const char *program; // "any" for none
        const char *domain;
        bool last_name;
    };
    const row rows[] = {
        {"/ktest/a from <kernel> /ktest/sh", SUMIVO_TRANSITION_CONTROL_INITIALIZE, 0, "/ktest/a", "<kernel> /ktest/sh",
         false},
        // A program path in the domain field names the last program.
        {"/ktest/a from /ktest/sh", SUMIVO_TRANSITION_CONTROL_INITIALIZE, 0, "/ktest/a", "/ktest/sh", true},
        {"/ktest/a", SUMIVO_TRANSITION_CONTROL_NO_RESET, 0, "/ktest/a", "any", false},
        {"any from <kernel>", SUMIVO_TRANSITION_CONTROL_RESET, 0, "any", "<kernel>", false},
        // The keep types take a lone field as the domain.
        {"<kernel> /ktest/sh", SUMIVO_TRANSITION_CONTROL_KEEP, 0, "any", "<kernel> /ktest/sh", false},
        {"/ktest/sh", SUMIVO_TRANSITION_CONTROL_NO_KEEP, 0, "any", "/ktest/sh", true},
        {"/ktest/a from any", SUMIVO_TRANSITION_CONTROL_KEEP, 0, "/ktest/a", "any", false},
        {"ktest/a from any", SUMIVO_TRANSITION_CONTROL_INITIALIZE, -EINVAL, nullptr, nullptr, false},
        {"/ktest/a from <kernel", SUMIVO_TRANSITION_CONTROL_INITIALIZE, -EINVAL, nullptr, nullptr, false},
        {"/ktest/a from kernel", SUMIVO_TRANSITION_CONTROL_INITIALIZE, -EINVAL, nullptr, nullptr, false},
        {"/ktest/a from <kernel> ktest", SUMIVO_TRANSITION_CONTROL_INITIALIZE, -EINVAL, nullptr, nullptr, false},
    };
    for (const row &r : rows) {
        line_buf add(r.line);
        struct sumivo_acl_param p = param_for(add.text, false);
        int rc = sumivo_write_transition_control(&p, r.type);
        KT_EXPECT_EQ(t, rc, r.rc);
        if (rc)
            continue;
        struct sumivo_transition_control *e = last_control();
        KT_EXPECT(t, e && !e->head.is_deleted);
        if (!e)
            continue;
        KT_EXPECT_EQ(t, e->type, r.type);
        KT_EXPECT_STREQ(t, name_or_any(e->program), r.program);
        KT_EXPECT_STREQ(t, name_or_any(e->domainname), r.domain);
        KT_EXPECT_EQ(t, e->is_last_name, r.last_name);
        line_buf del(r.line);
        p = param_for(del.text, true);
        KT_EXPECT_EQ(t, sumivo_write_transition_control(&p, r.type), 0);
        KT_EXPECT_EQ(t, e->head.is_deleted, 1);
    }
    // Another type is another rule: its delete finds nothing.
    line_buf other("/ktest/a from any");
    struct sumivo_acl_param p = param_for(other.text, true);
    KT_EXPECT_EQ(t, sumivo_write_transition_control(&p, SUMIVO_TRANSITION_CONTROL_NO_KEEP), -ENOENT);
}

void aggregator_lines(ktest *t)
{
    struct row {
        const char *line;
        int rc;
    };
    const row rows[] = {
        {"/ktest/\\*sh /ktest/sh", 0},
        {"/ktest/sh /ktest/\\*", -EINVAL}, // the aggregated name has no wildcard
        {"/ktest/sh ktest/sh", -EINVAL},
        {"/ktest/sh", -EINVAL},
        {"/ktest/s\\h /ktest/sh", -EINVAL},
    };
    for (const row &r : rows) {
        line_buf add(r.line);
        struct sumivo_acl_param p = param_for(add.text, false);
        KT_EXPECT_EQ(t, sumivo_write_aggregator(&p), r.rc);
        if (r.rc)
            continue;
        line_buf del(r.line);
        p = param_for(del.text, true);
        KT_EXPECT_EQ(t, sumivo_write_aggregator(&p), 0);
    }
    // A delete names both words: another aggregated name is another rule.
    line_buf other("/ktest/\\*sh /ktest/bash");
    struct sumivo_acl_param p = param_for(other.text, true);
    KT_EXPECT_EQ(t, sumivo_write_aggregator(&p), -ENOENT);
}

// Live env entries of a list.
int live_env_entries(struct list_head *list, const char *name)
{
    int n = 0;
    struct sumivo_acl_info *acl;
    list_for_each_entry(acl, list, list) {
        if (acl->is_deleted || acl->type != SUMIVO_TYPE_ENV_ACL)
            continue;
        if (!strcmp(container_of(acl, struct sumivo_env_acl, head)->env->name, name))
            n++;
    }
    return n;
}

struct sumivo_domain_info *test_domain(const char *name)
{
    struct sumivo_domain_info *d = sumivo_assign_domain(name, false);
    return d;
}

void delete_domain(struct sumivo_domain_info *d)
{
    mutex_lock(&sumivo_policy_lock);
    d->is_deleted = true;
    mutex_unlock(&sumivo_policy_lock);
}

void misc_env_lines(ktest *t)
{
    struct sumivo_domain_info *d = test_domain("<kernel> /ktest/env");
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct row {
        const char *line;
        int rc;
    };
    const row rows[] = {
        {"env FOO", 0},   {"env FOO\\*", 0}, {"env FOO", 0},    {"env FOO=1", -EINVAL},
        {"env ", -EINVAL}, {"path FOO", -EINVAL}, {"envFOO", -EINVAL},
    };
    for (const row &r : rows) {
        line_buf add(r.line);
        struct sumivo_acl_param p = param_for(add.text, false, &d->acl_info_list);
        KT_EXPECT_EQ(t, sumivo_write_misc(&p), r.rc);
    }
    // The same name twice is one entry; a pattern is an entry of its own.
    KT_EXPECT_EQ(t, live_env_entries(&d->acl_info_list, "FOO"), 1);
    KT_EXPECT_EQ(t, live_env_entries(&d->acl_info_list, "FOO\\*"), 1);
    line_buf del("env FOO");
    struct sumivo_acl_param p = param_for(del.text, true, &d->acl_info_list);
    KT_EXPECT_EQ(t, sumivo_write_misc(&p), 0);
    KT_EXPECT_EQ(t, live_env_entries(&d->acl_info_list, "FOO"), 0);

    // The matcher compares the variable's name with the pattern.
    struct sumivo_path_info name = {};
    name.name = "FOOBAR";
    sumivo_fill_path_info(&name);
    struct sumivo_request_info r = {};
    r.param.environ.name = &name;
    struct sumivo_acl_info *acl;
    int matched = 0;
    list_for_each_entry(acl, &d->acl_info_list, list)
        if (!acl->is_deleted && sumivo_check_env_acl(&r, acl))
            matched++;
    KT_EXPECT_EQ(t, matched, 1); // FOO\* only: FOO was deleted
    delete_domain(d);
}

void namespace_lookup(ktest *t)
{
    struct row {
        const char *name;
        unsigned int len;
        bool found;
    };
    const row rows[] = {
        {"<kernel>", 8, true},
        {"<kernel> /bin/sh", 8, true},
        {"<ker", 4, false},          // a prefix of a namespace's name is not its name
        {"<kernel>x", 9, false},
        {"<kernel>x", 8, false},     // the word goes on after len
        {"<kernel> /bin/sh", 16, false},
    };
    for (const row &r : rows) {
        struct sumivo_policy_namespace *ns = sumivo_find_namespace(r.name, r.len);
        KT_EXPECT_EQ(t, ns != nullptr, r.found);
        if (ns)
            KT_EXPECT(t, ns == &sumivo_kernel_namespace);
    }
    KT_EXPECT(t, sumivo_assign_namespace("<kernel> /bin/sh") == &sumivo_kernel_namespace);
    KT_EXPECT(t, sumivo_assign_namespace("<kernel>") == &sumivo_kernel_namespace);
    // Words that are no namespace name create nothing.
    KT_EXPECT(t, sumivo_assign_namespace("kernel /bin/sh") == nullptr);
    KT_EXPECT(t, sumivo_assign_namespace("<ker nel>") == nullptr);
}

void domain_creation(ktest *t)
{
    // The policy writer's domain starts at profile 0, group 0, and is
    // found again.
    struct sumivo_domain_info *d = sumivo_assign_domain("<kernel> /ktest/made", false);
    KT_EXPECT(t, d != nullptr);
    if (d) {
        KT_EXPECT_STREQ(t, d->domainname->name, "<kernel> /ktest/made");
        KT_EXPECT(t, d->ns == &sumivo_kernel_namespace);
        KT_EXPECT_EQ(t, d->profile, 0);
        KT_EXPECT_EQ(t, d->group, 0);
        KT_EXPECT(t, sumivo_assign_domain("<kernel> /ktest/made", false) == d);
        KT_EXPECT(t, sumivo_assign_domain("<kernel> /ktest/made", true) == d);
        delete_domain(d);
    }
    // A transition inherits the current domain's profile and group.
    struct sumivo_domain_info *cur = sumivo_domain();
    const u8 profile = cur->profile, group = cur->group;
    cur->group = 7;
    struct sumivo_domain_info *child = sumivo_assign_domain("<kernel> /ktest/child", true);
    cur->group = group;
    KT_EXPECT(t, child != nullptr);
    if (child) {
        KT_EXPECT_EQ(t, child->profile, profile);
        KT_EXPECT_EQ(t, child->group, 7);
        delete_domain(child);
    }
    // Refused: an invalid name, a name of 4086 bytes, and a transition
    // into a namespace other than the current one (nor is that namespace
    // made).
    KT_EXPECT(t, sumivo_assign_domain("<kernel> ktest", false) == nullptr);
    KT_EXPECT(t, sumivo_assign_domain("<kernel> /ktest/a\\*b\\", false) == nullptr);
    KT_EXPECT(t, sumivo_assign_domain("<ktest-other> /x", true) == nullptr);
    KT_EXPECT(t, sumivo_find_namespace("<ktest-other>", 13) == nullptr);
    char *longname = static_cast<char *>(kzalloc(4100, GFP_KERNEL_CTX));
    KT_EXPECT(t, longname != nullptr);
    if (longname) {
        memcpy(longname, "<kernel> /", 10);
        memset(longname + 10, 'x', 4086 - 10);
        KT_EXPECT(t, sumivo_assign_domain(longname, false) == nullptr);
        longname[4085] = '\0'; // 4085 bytes fit
        struct sumivo_domain_info *fits = sumivo_assign_domain(longname, false);
        KT_EXPECT(t, fits != nullptr);
        if (fits)
            delete_domain(fits);
        kfree(longname);
    }
}

} // namespace

KTEST_SUITE(sumivo_exec, KTEST_CASE(transition_control_lines), KTEST_CASE(aggregator_lines),
            KTEST_CASE(misc_env_lines), KTEST_CASE(namespace_lookup), KTEST_CASE(domain_creation));
