// Sumivo's audit records and the supervisor's plain outcomes, in the
// boots with "security=sumivo" and no loader.  The cases work on a domain
// and a namespace of their own that no list holds (so no other domain,
// the collector or activation ever sees them), count the policy as loaded
// only while they run, and leave the audit queue empty.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/stat.h>

#include "../../../security/sumivo/audit.h"
#include "../../../security/sumivo/control.h"

namespace {

struct sumivo_profile test_profile;
struct sumivo_policy_namespace test_ns;
const struct sumivo_path_info test_name = {"<kernel> /ktest/susup", 0, 21, false, false};
struct sumivo_domain_info test_domain;

// The policy counts as loaded, the test domain has profile 0 of its own
// namespace (enforcing, both logs, room for records) for the case.
struct audit_fixture {
    bool was = READ_ONCE(sumivo_policy_loaded);
    unsigned int quota = sumivo_memory_quota[SUMIVO_MEMORY_AUDIT];
    audit_fixture()
    {
        memset(&test_profile, 0, sizeof(test_profile));
        test_profile.default_config = SUMIVO_CONFIG_ENFORCING | SUMIVO_CONFIG_WANT_GRANT_LOG | SUMIVO_CONFIG_WANT_REJECT_LOG;
        memset(test_profile.config, SUMIVO_CONFIG_USE_DEFAULT, sizeof(test_profile.config));
        test_profile.pref[SUMIVO_PREF_MAX_AUDIT_LOG] = 64;
        test_profile.pref[SUMIVO_PREF_MAX_LEARNING_ENTRY] = 2048;
        test_ns.profile_ptr[0] = &test_profile;
        test_domain.domainname = &test_name;
        test_domain.ns = &test_ns;
        test_domain.profile = 0;
        INIT_LIST_HEAD(&test_domain.acl_info_list);
        WRITE_ONCE(sumivo_policy_loaded, true);
        drain();
    }
    ~audit_fixture()
    {
        drain();
        sumivo_memory_quota[SUMIVO_MEMORY_AUDIT] = quota;
        WRITE_ONCE(sumivo_policy_loaded, was);
    }
    // Takes every queued record off (the other suites' ones too).
    static void drain()
    {
        while (next())
            ;
    }
    // The oldest record's text (valid until the next call), or NULL.
    static const char *next()
    {
        // The handler frees the text it handed out before and hands out the
        // next one in read_buf; the output queue is left for the reader.
        static struct sumivo_io_buffer head;
        head.r.w_pos = 0;
        head.r.step = 0;
        head.read_user_buf_avail = 0;
        sumivo_read_log(&head);
        return head.read_buf;
    }
};

void init_request(struct sumivo_request_info *r, u8 mode, bool granted)
{
    memset(r, 0, sizeof(*r));
    r->domain = &test_domain;
    r->profile = 0;
    r->mode = mode;
    r->type = SUMIVO_MAC_FILE_OPEN;
    r->param_type = SUMIVO_TYPE_PATH_ACL;
    r->granted = granted;
}

// A record's three lines and its charge: queued with the raised size,
// given back when it is read.
void record_text_and_charge(ktest *t)
{
    audit_fixture f;
    struct sumivo_request_info r;
    init_request(&r, SUMIVO_CONFIG_ENFORCING, false);
    const unsigned int before = sumivo_memory_used[SUMIVO_MEMORY_AUDIT];
    sumivo_write_log(&r, "file read %s\n", "/ktest/a");
    const unsigned int charged = sumivo_memory_used[SUMIVO_MEMORY_AUDIT] - before;
    const char *rec = f.next();
    KT_EXPECT(t, rec != nullptr);
    if (!rec)
        return;
    const size_t len = strlen(rec) + 1;
    unsigned int want = 32;
    while (want < len)
        want <<= 1;
    KT_EXPECT_EQ(t, charged, want + 32);
    KT_EXPECT_EQ(t, sumivo_memory_used[SUMIVO_MEMORY_AUDIT], before);
    KT_EXPECT(t, rec[0] == '#' && rec[5] == '/' && rec[8] == '/' && rec[11] == ' ' && rec[20] == '#');
    KT_EXPECT(t, strstr(rec, "# profile=0 mode=enforcing granted=no (global-pid=") != nullptr);
    KT_EXPECT(t, strstr(rec, " task={ pid=") != nullptr);
    KT_EXPECT(t, strstr(rec, " fsuid=0 fsgid=0 }\n<kernel> /ktest/susup\nfile read /ktest/a\n") != nullptr);
    KT_EXPECT(t, f.next() == nullptr);
}

// Object lines: a slot per valid stat, in slot order, with the file-type
// names and the device numbers of devices.
void object_lines(ktest *t)
{
    audit_fixture f;
    struct sumivo_request_info r;
    init_request(&r, SUMIVO_CONFIG_ENFORCING, false);
    static struct sumivo_obj_info obj;
    memset(&obj, 0, sizeof(obj));
    obj.validate_done = true;
    r.obj = &obj;
    static const struct {
        umode_t mode;
        const char *type;
    } types[] = {
        {S_IFREG | 0644, "perm=0644 type=file }"},     {0755, "perm=0755 type=file }"},
        {S_IFDIR | 01777, "perm=01777 type=directory }"}, {S_IFIFO | 0600, "type=fifo }"},
        {S_IFSOCK | 0600, "type=socket }"},           {S_IFLNK | 0777, "type=symlink }"},
        {S_IFCHR | 0620, "type=char dev_major=4 dev_minor=64 }"},
        {S_IFBLK | 0660, "type=block dev_major=4 dev_minor=64 }"},
    };
    for (const auto &row : types) {
        memset(obj.stat_valid, 0, sizeof(obj.stat_valid));
        obj.stat_valid[SUMIVO_PATH1] = true;
        obj.stat[SUMIVO_PATH1].mode = row.mode;
        obj.stat[SUMIVO_PATH1].ino = 77;
        obj.stat[SUMIVO_PATH1].dev = (8u << 20) | 1;
        obj.stat[SUMIVO_PATH1].rdev = (4u << 20) | 64;
        sumivo_write_log(&r, "file read /ktest/o\n");
        const char *rec = f.next();
        KT_EXPECT(t, rec && strstr(rec, " path1={ uid=0 gid=0 ino=77 major=8 minor=1 ") && strstr(rec, row.type));
    }
    // Parents and the second path, and only the valid slots.
    memset(obj.stat_valid, 0, sizeof(obj.stat_valid));
    obj.stat_valid[SUMIVO_PATH1_PARENT] = true;
    obj.stat_valid[SUMIVO_PATH2] = true;
    obj.stat[SUMIVO_PATH1_PARENT].mode = S_IFDIR | 0755;
    obj.stat[SUMIVO_PATH1_PARENT].ino = 2;
    obj.stat[SUMIVO_PATH2].mode = S_IFREG | 0600;
    obj.stat[SUMIVO_PATH2].ino = 9;
    sumivo_write_log(&r, "file rename /a /b\n");
    const char *rec = f.next();
    KT_EXPECT(t, rec && strstr(rec, "} path1.parent={ uid=0 gid=0 ino=2 perm=0755 } path2={ uid=0 gid=0 ino=9 major=0 "
                               "minor=0 perm=0600 type=file }\n"));
    KT_EXPECT(t, rec && !strstr(rec, " path1={"));
}

// Which requests are recorded: by the granted and rejected log bits of the
// config (operation, then category, then default), the entry's grant_log
// and max_audit_log against the records queued.
void which_are_recorded(ktest *t)
{
    audit_fixture f;
    static struct sumivo_condition cond;
    static struct sumivo_acl_info acl;
    const struct {
        const char *name;
        u8 op_config, category_config, default_config;
        bool granted;
        int grant_log; // -1 no entry condition
        unsigned int max_audit_log;
        bool recorded;
    } rows[] = {
        {"grant, default wants", 255, 255, 0xC3, true, -1, 64, true},
        {"grant, default does not", 255, 255, 0x43, true, -1, 64, false},
        {"reject, default does not", 255, 255, 0x83, false, -1, 64, false},
        {"category decides", 255, 0x03, 0xC3, false, -1, 64, false},
        {"operation decides", 0x43, 0x03, 0x03, false, -1, 64, true},
        {"entry says yes", 255, 255, 0x43, true, SUMIVO_GRANTLOG_YES, 64, true},
        {"entry says no", 255, 255, 0xC3, true, SUMIVO_GRANTLOG_NO, 64, false},
        {"entry unset", 255, 255, 0xC3, true, SUMIVO_GRANTLOG_AUTO, 64, true},
        {"grant_log ignored on a refusal", 255, 255, 0xC3, false, SUMIVO_GRANTLOG_NO, 64, true},
        {"max_audit_log 0", 255, 255, 0xC3, false, -1, 0, false},
    };
    for (const auto &row : rows) {
        test_profile.config[SUMIVO_MAC_FILE_OPEN] = row.op_config;
        test_profile.config[(int)SUMIVO_MAX_MAC_INDEX + (int)SUMIVO_MAC_CATEGORY_FILE] = row.category_config;
        test_profile.default_config = row.default_config;
        test_profile.pref[SUMIVO_PREF_MAX_AUDIT_LOG] = row.max_audit_log;
        struct sumivo_request_info r;
        init_request(&r, SUMIVO_CONFIG_ENFORCING, row.granted);
        if (row.grant_log >= 0) {
            cond.grant_log = (u8)row.grant_log;
            acl.cond = &cond;
            r.matched_acl = &acl;
        }
        sumivo_write_log(&r, "file read /ktest/w\n");
        const bool got = f.next() != nullptr;
        if (got != row.recorded)
            ktest_fail(t, __FILE__, __LINE__, "%s: recorded %d", row.name, got);
    }
    // The queue's length counts against max_audit_log.
    test_profile.default_config = 0xC3;
    test_profile.pref[SUMIVO_PREF_MAX_AUDIT_LOG] = 2;
    struct sumivo_request_info r;
    init_request(&r, SUMIVO_CONFIG_ENFORCING, false);
    for (int i = 0; i < 3; i++)
        sumivo_write_log(&r, "file read /ktest/m%d\n", i);
    KT_EXPECT(t, f.next() != nullptr);
    KT_EXPECT(t, f.next() != nullptr);
    KT_EXPECT(t, f.next() == nullptr);
}

// The audit quota against the raised charge: reaching it drops the
// record, one byte more admits it; 64 admits nothing, 0 is unlimited.
void audit_quota_edge(ktest *t)
{
    audit_fixture f;
    struct sumivo_request_info r;
    init_request(&r, SUMIVO_CONFIG_ENFORCING, false);
    // Measure one record's charge without a quota.
    sumivo_memory_quota[SUMIVO_MEMORY_AUDIT] = 0;
    const unsigned int base = sumivo_memory_used[SUMIVO_MEMORY_AUDIT];
    sumivo_write_log(&r, "file read /ktest/q\n");
    const unsigned int charge = sumivo_memory_used[SUMIVO_MEMORY_AUDIT] - base;
    KT_EXPECT(t, f.next() != nullptr);
    KT_EXPECT(t, charge >= 64);
    const struct {
        unsigned int quota;
        bool recorded;
    } rows[] = {{64, false}, {base + charge, false}, {base + charge + 1, true}, {0, true}};
    for (const auto &row : rows) {
        sumivo_memory_quota[SUMIVO_MEMORY_AUDIT] = row.quota;
        sumivo_write_log(&r, "file read /ktest/q\n");
        const bool got = f.next() != nullptr;
        if (got != row.recorded)
            ktest_fail(t, __FILE__, __LINE__, "quota %u: recorded %d", row.quota, got);
    }
    KT_EXPECT_EQ(t, sumivo_memory_used[SUMIVO_MEMORY_AUDIT], base);
}

// Without a "query" file open the supervisor answers by mode at once and
// counts the violation of that mode; a granted request counts nothing.
void supervisor_by_mode(ktest *t)
{
    audit_fixture f;
    KT_EXPECT_EQ(t, atomic_read(&sumivo_query_observers), 0);
    const struct {
        u8 mode;
        bool granted;
        int want;
    } rows[] = {
        {SUMIVO_CONFIG_ENFORCING, false, -EPERM}, {SUMIVO_CONFIG_PERMISSIVE, false, 0},
        {SUMIVO_CONFIG_DISABLED, false, 0},       {SUMIVO_CONFIG_ENFORCING, true, 0},
    };
    for (const auto &row : rows) {
        struct sumivo_request_info r;
        init_request(&r, row.mode, row.granted);
        unsigned int before[SUMIVO_MAX_POLICY_STAT];
        memcpy(before, sumivo_stat_updated, sizeof(before));
        KT_EXPECT_EQ(t, sumivo_supervisor(&r, "file read %s\n", "/ktest/s"), row.want);
        for (int i = 0; i < SUMIVO_MAX_POLICY_STAT; i++) {
            const unsigned int want = before[i] + (!row.granted && row.mode && i == row.mode);
            KT_EXPECT_EQ(t, sumivo_stat_updated[i], want);
        }
        f.drain();
    }
}

KTEST_SUITE(sumivo_susup, KTEST_CASE(record_text_and_charge), KTEST_CASE(object_lines),
            KTEST_CASE(which_are_recorded), KTEST_CASE(audit_quota_edge), KTEST_CASE(supervisor_by_mode));

} // namespace
