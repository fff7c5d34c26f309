// System-call auditing on the host: the parent part of collected names,
// the exec-argument splitter over a fake program memory, and rule
// matching (one rule against a task, its call and its names).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../kernel/audit/audit_execve.h"
#include "../../kernel/audit/audit_path.h"
#include "../../kernel/audit/auditsc.h"

#include <tovix/cred.h>
#include <tovix/vsprintf.h>
#include <tovix/string.h>
#include <tovix/group_info.h>
#include <tovix/sched.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/unistd.h>

// ---- the path arithmetic

TEST(AuditNames, ParentLen)
{
    struct {
        const char *path;
        int want;
    } rows[] = {
        {"/a/b/", 3}, {"abc", 0}, {"/", 1}, {"", 0}, {"/a/b", 3}, {"a/b//", 2}, {"//x", 2}, {"/a", 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(parent_len(r.path), r.want) << r.path;
}

TEST(AuditNames, CompareDnamePath)
{
    struct {
        const char *dname, *path;
        int plen, want;
    } rows[] = {
        {"b", "/a/b", -1, 0},  {"b", "/a/b", 3, 0},   {"c", "/a/b", -1, 1},   {"bb", "/a/b", -1, 1},
        {"b", "/a/bb", -1, 1}, {"x", "x", 0, 0},      {"long", "/a", -1, 1},  {"b", "/a/b", 1, 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(audit_compare_dname_path(r.dname, r.path, r.plen), r.want) << r.dname << " in " << r.path;
}

// ---- the exec-argument splitter

namespace {

// The new program's argument area and the records the splitter writes.
// `mutate` runs before the read numbered `mutate_at` (0 = first), as if
// another party wrote the memory between the two passes.
struct FakeExec {
    std::string mem;
    std::vector<std::string> records{""};
    int reads = 0, kills = 0;
    int mutate_at = -1;
    size_t mutate_pos = 0;
    char mutate_byte = 0;

    size_t offset(const char *p) const { return static_cast<size_t>(p - mem.data()); }

    long arg_strnlen(const char *p, long limit)
    {
        size_t o = offset(p);
        for (long i = 0; i < limit; i++) {
            if (o + static_cast<size_t>(i) >= mem.size())
                return 0; // ran off the mapping: a fault
            if (mem[o + static_cast<size_t>(i)] == '\0')
                return i + 1;
        }
        return limit + 1;
    }
    bool arg_read(char *dst, const char *p, size_t n)
    {
        if (reads++ == mutate_at)
            mem[mutate_pos] = mutate_byte;
        size_t o = offset(p);
        if (o + n > mem.size())
            return false;
        memcpy(dst, mem.data() + o, n);
        return true;
    }
    bool has_control(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c < 0x21 || c > 0x7e)
                return true;
        }
        return false;
    }
    void log(const char *fmt, ...)
    {
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        records.back() += buf;
    }
    void log_hex(const char *s, size_t n)
    {
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < n; i++) {
            records.back() += digits[static_cast<unsigned char>(s[i]) >> 4];
            records.back() += digits[static_cast<unsigned char>(s[i]) & 15];
        }
    }
    void log_quoted(const char *s, size_t n) { records.back() += "\"" + std::string(s, n) + "\""; }
    bool next_record()
    {
        records.emplace_back();
        return true;
    }
    void inconsistent() { kills++; }

    void run(int argc)
    {
        std::vector<char> buf(MAX_EXECVE_AUDIT_LEN + 1);
        audit_log_execve_args(*this, argc, mem.data(), buf.data());
    }
};

std::string args(std::initializer_list<std::string> list)
{
    std::string s;
    for (const auto &a : list)
        s += a + '\0';
    return s;
}

// Every quoted value in a record: its text holds no forbidden byte.
void expect_quoted_clean(const std::vector<std::string> &records)
{
    for (const auto &r : records) {
        for (size_t q = r.find("=\""); q != std::string::npos; q = r.find("=\"", q + 1)) {
            size_t end = r.find('"', q + 2);
            ASSERT_NE(end, std::string::npos) << "unterminated quote";
            for (size_t i = q + 2; i < end; i++) {
                auto c = static_cast<unsigned char>(r[i]);
                EXPECT_TRUE(c >= 0x21 && c <= 0x7e) << "byte " << int(c) << " quoted";
            }
            q = end;
        }
    }
}

} // namespace

TEST(AuditExecve, ShortArgumentsQuotedOrHex)
{
    struct {
        std::string mem;
        int argc;
        std::string want;
    } rows[] = {
        {args({"ls", "-l"}), 2, " a0=\"ls\" a1=\"-l\""},
        {args({"a b"}), 1, " a0=612062"},
        {args({"q\"t"}), 1, " a0=712274"},
        // An empty argument writes nothing: its number is left out.
        {args({"a", "", "b"}), 3, " a0=\"a\" a2=\"b\""},
    };
    for (auto &r : rows) {
        FakeExec f;
        f.mem = r.mem;
        f.run(r.argc);
        ASSERT_EQ(f.records.size(), 1u);
        EXPECT_EQ(f.records[0], r.want);
        EXPECT_EQ(f.kills, 0);
        // Short arguments are read once.
        EXPECT_EQ(f.reads, r.argc);
    }
}

TEST(AuditExecve, LongArgumentInPiecesOverRecords)
{
    FakeExec f;
    f.mem = args({"cmd", std::string(20000, 'x')});
    f.run(2);
    ASSERT_EQ(f.records.size(), 4u);
    EXPECT_EQ(f.records[0], " a0=\"cmd\"");
    EXPECT_EQ(f.records[1], " a1_len=20000 a1[0]=\"" + std::string(7500, 'x') + "\"");
    EXPECT_EQ(f.records[2], " a1[1]=\"" + std::string(7500, 'x') + "\"");
    EXPECT_EQ(f.records[3], " a1[2]=\"" + std::string(5000, 'x') + "\"");
    EXPECT_EQ(f.kills, 0);
}

TEST(AuditExecve, LongHexArgumentInHalfPieces)
{
    FakeExec f;
    std::string a(8000, 'y');
    a[10] = ' ';
    f.mem = args({a});
    f.run(1);
    ASSERT_EQ(f.records.size(), 4u);
    EXPECT_EQ(f.records[0], "");
    EXPECT_EQ(f.records[1].substr(0, 21), " a0_len=16000 a0[0]=7");
    EXPECT_EQ(f.records[1].size(), std::string(" a0_len=16000 a0[0]=").size() + 7500);
    EXPECT_EQ(f.records[2].size(), std::string(" a0[1]=").size() + 7500);
    EXPECT_EQ(f.records[3].size(), std::string(" a0[2]=").size() + 1000);
}

// Memory that changes between the scan and the writing of a piece never
// puts a forbidden byte inside quotes: the exec'ing task is killed and the
// arguments stop.
TEST(AuditExecve, MemoryChangedBetweenReads)
{
    for (char bad : {' ', '"', '\x01', '\x7f', '\x80'}) {
        for (size_t pos : {size_t(5), size_t(8000), size_t(19999)}) {
            FakeExec f;
            f.mem = args({std::string(20000, 'x'), "after"});
            // The scan reads three pieces; the second pass re-reads each.
            f.mutate_at = 3 + static_cast<int>(pos / 7500);
            f.mutate_pos = pos;
            f.mutate_byte = bad;
            f.run(2);
            SCOPED_TRACE(testing::Message() << "byte " << int(bad) << " at " << pos);
            EXPECT_EQ(f.kills, 1);
            expect_quoted_clean(f.records);
            for (const auto &r : f.records)
                EXPECT_EQ(r.find("a1="), std::string::npos);
        }
    }
}

TEST(AuditExecve, InconsistentLengthOrFaultKills)
{
    FakeExec unterminated;
    unterminated.mem = "abc"; // no terminator before the mapping ends
    unterminated.run(1);
    EXPECT_EQ(unterminated.kills, 1);
    EXPECT_EQ(unterminated.records[0], "");

    FakeExec too_long;
    too_long.mem = std::string(131072, 'z') + '\0';
    too_long.run(1);
    EXPECT_EQ(too_long.kills, 1);

    FakeExec longest;
    longest.mem = std::string(131071, 'z') + '\0';
    longest.run(1);
    EXPECT_EQ(longest.kills, 0);
    EXPECT_EQ(longest.records[1].substr(0, 15), " a0_len=131071 ");
}

// ---- rule matching

namespace {

struct audit_list_fakes {
    audit_list_fakes()
    {
        for (auto &l : audit_filter_list)
            INIT_LIST_HEAD(&l);
        for (auto &l : audit_inode_hash)
            INIT_LIST_HEAD(&l);
    }
};

} // namespace

// The lists and the helpers of the audit core, watches and trees that the
// matcher consults, as fixtures (weak: a real one in the library wins).
extern "C" {
__attribute__((weak)) struct list_head audit_filter_list[AUDIT_NR_LISTS];
__attribute__((weak)) struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
__attribute__((weak)) int audit_pid;
// Class 6 (write) holds truncate only; class 2 (attributes) chmod only.
__attribute__((weak)) int audit_match_class(int cls, unsigned int nr)
{
    return (cls == AUDIT_CLASS_WRITE && nr == __NR_truncate) || (cls == AUDIT_CLASS_CHATTR && nr == __NR_chmod);
}
__attribute__((weak)) int audit_classify_arch(int) { return 0; }
__attribute__((weak)) int audit_classify_syscall(int, unsigned int nr)
{
    switch (nr) {
    case __NR_open:
        return 2;
    case __NR_openat:
        return 3;
    case __NR_socketcall:
        return 4;
    case __NR_execve:
        return 5;
    default:
        return 0;
    }
}
__attribute__((weak)) int audit_watch_compare(struct audit_watch *, unsigned long, dev_t) { return 0; }
__attribute__((weak)) int audit_tree_match(struct audit_chunk *, struct audit_tree *) { return 0; }
}

namespace {

constexpr u32 EQ = Audit_equal, NE = Audit_not_equal, BM = Audit_bitmask, BT = Audit_bittest, LT = Audit_lt,
              GT = Audit_gt, LE = Audit_le, GE = Audit_ge;

struct Fld {
    u32 type, op, val;
};

// One task (the host's own, so its groups are the ones in_group_p sees),
// one call of it and one name of the call.
class AuditMatch : public testing::Test {
protected:
    void SetUp() override
    {
        static audit_list_fakes lists;
        (void)lists;
        tsk = get_current();
        saved_cred = tsk->cred;
        saved_real = tsk->real_cred;
        saved_loginuid = tsk->loginuid;
        cred = *saved_cred;
        cred.uid = cred.euid = cred.suid = cred.fsuid = KUIDT_INIT(1000);
        cred.gid = cred.egid = cred.sgid = cred.fsgid = KGIDT_INIT(0);
        groups = groups_alloc(1);
        GROUP_AT(groups, 0) = KGIDT_INIT(100);
        cred.group_info = groups;
        tsk->cred = tsk->real_cred = &cred;
        tsk->loginuid = KUIDT_INIT(500);

        ctx = static_cast<struct audit_context *>(calloc(1, sizeof(struct audit_context)));
        INIT_LIST_HEAD(&ctx->names_list);
        ctx->arch = AUDIT_ARCH_NATIVE;
        ctx->major = __NR_openat;
        ctx->argv[2] = 2; // O_RDWR
        ctx->return_valid = AUDITSC_FAILURE;
        ctx->return_code = -13;
        name = {};
        name.ino = 42;
        name.dev = (8u << 20) | 1;
        name.mode = S_IFREG | 0644;
        name.uid = KUIDT_INIT(1000);
        name.gid = KGIDT_INIT(100);
        list_add_tail(&name.list, &ctx->names_list);
    }
    void TearDown() override
    {
        tsk->cred = saved_cred;
        tsk->real_cred = saved_real;
        tsk->loginuid = saved_loginuid;
        groups_free(groups);
        kfree(ctx->filterkey);
        free(ctx);
    }
    // Evaluates a rule of the given fields, with or without the context
    // and the name.
    int eval(std::initializer_list<Fld> fields, bool with_ctx = true, bool with_name = false, u64 prio = 5,
             u32 action = AUDIT_ACTION_ALWAYS, enum audit_state *out = nullptr)
    {
        std::vector<struct audit_field> f;
        for (const auto &x : fields) {
            struct audit_field af = {};
            af.type = x.type;
            af.op = x.op;
            af.val = x.val;
            af.uid = KUIDT_INIT(x.val);
            af.gid = KGIDT_INIT(x.val);
            f.push_back(af);
        }
        struct audit_krule rule = {};
        rule.action = action;
        rule.field_count = static_cast<u32>(f.size());
        rule.fields = f.data();
        rule.prio = prio;
        enum audit_state st = AUDIT_BUILD_CONTEXT;
        int r = audit_filter_rules(tsk, &rule, with_ctx ? ctx : nullptr, with_name ? &name : nullptr, &st);
        if (out)
            *out = st;
        return r;
    }

    struct task_struct *tsk;
    const struct cred *saved_cred, *saved_real;
    kuid_t saved_loginuid;
    struct cred cred;
    struct group_info *groups;
    struct audit_context *ctx;
    struct audit_names name;
};

} // namespace

TEST(AuditComparator, Operators)
{
    struct {
        u32 l, op, r;
        int want;
    } rows[] = {
        {5, EQ, 5, 1},  {5, EQ, 6, 0},  {5, NE, 6, 1},      {5, LT, 6, 1},      {6, LT, 6, 0},
        {6, LE, 6, 1},  {7, GT, 6, 1},  {6, GE, 6, 1},      {5, GE, 6, 0},      {0x6, BM, 0x2, 1},
        {0x4, BM, 0x2, 0}, {0x7, BT, 0x6, 1}, {0x5, BT, 0x6, 0}, {0xffffffff, GT, 1, 1}, {1, Audit_bad, 1, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(audit_comparator(r.l, r.op, r.r) != 0, r.want != 0) << r.l << " op " << r.op << " " << r.r;
    // Identities have no bits.
    EXPECT_EQ(audit_uid_comparator(KUIDT_INIT(3), BM, KUIDT_INIT(1)), 0);
    EXPECT_EQ(audit_gid_comparator(KGIDT_INIT(3), BT, KGIDT_INIT(1)), 0);
    EXPECT_NE(audit_uid_comparator(KUIDT_INIT(3), LE, KUIDT_INIT(3)), 0);
}

TEST_F(AuditMatch, FieldTable)
{
    struct {
        const char *what;
        Fld f;
        bool with_ctx, with_name;
        int want;
    } rows[] = {
        {"uid", {AUDIT_F_UID, EQ, 1000}, true, false, 1},
        {"uid mismatch", {AUDIT_F_UID, EQ, 0}, true, false, 0},
        {"euid >=", {AUDIT_F_EUID, GE, 1000}, true, false, 1},
        // The real gid is 0, the supplementary group 100.
        {"gid = supplementary", {AUDIT_F_GID, EQ, 100}, true, false, 1},
        {"gid != supplementary", {AUDIT_F_GID, NE, 100}, true, false, 0},
        {"gid != other", {AUDIT_F_GID, NE, 7}, true, false, 1},
        {"egid = supplementary", {AUDIT_F_EGID, EQ, 100}, true, false, 1},
        {"sgid: real only", {AUDIT_F_SGID, EQ, 100}, true, false, 0},
        {"login uid with a call", {AUDIT_F_LOGIN_UID, EQ, 500}, true, false, 1},
        {"login uid without a call", {AUDIT_F_LOGIN_UID, EQ, 500}, false, false, 0},
        {"login uid set", {AUDIT_F_LOGIN_UID_SET, EQ, 1}, false, false, 1},
        {"arch", {AUDIT_F_ARCH, EQ, AUDIT_ARCH_NATIVE}, true, false, 1},
        {"arch without a call", {AUDIT_F_ARCH, EQ, AUDIT_ARCH_NATIVE}, false, false, 0},
        {"exit", {AUDIT_F_EXIT, EQ, static_cast<u32>(-13)}, true, false, 1},
        {"success 0 on a failure", {AUDIT_F_SUCCESS, EQ, 0}, true, false, 1},
        {"success 1 on a failure", {AUDIT_F_SUCCESS, EQ, 1}, true, false, 0},
        {"arg2", {AUDIT_F_ARG2, BM, 2}, true, false, 1},
        {"inode of the name", {AUDIT_F_INODE, EQ, 42}, true, true, 1},
        {"inode of any name", {AUDIT_F_INODE, EQ, 42}, true, false, 1},
        {"device major", {AUDIT_F_DEV_MAJOR, EQ, 8}, true, true, 1},
        {"device minor", {AUDIT_F_DEV_MINOR, EQ, 2}, true, true, 0},
        {"owner uid", {AUDIT_F_OBJ_UID, EQ, 1000}, true, false, 1},
        {"owner gid", {AUDIT_F_OBJ_GID, NE, 100}, true, true, 0},
        {"file type", {AUDIT_F_FILE_TYPE, EQ, S_IFREG}, true, false, 1},
        {"file type dir", {AUDIT_F_FILE_TYPE, EQ, S_IFDIR}, true, false, 0},
        // openat with access mode 2: read and write.
        {"perm read on openat O_RDWR", {AUDIT_F_PERM, EQ, AUDIT_PERM_READ}, true, false, 1},
        {"perm write on openat O_RDWR", {AUDIT_F_PERM, EQ, AUDIT_PERM_WRITE}, true, false, 1},
        {"perm exec on openat", {AUDIT_F_PERM, EQ, AUDIT_PERM_EXEC}, true, false, 0},
        {"compare uid/owner", {AUDIT_F_FIELD_COMPARE, EQ, 1}, true, false, 1},
        {"compare gid/owner", {AUDIT_F_FIELD_COMPARE, EQ, 2}, true, false, 0},
        {"compare login uid/euid", {AUDIT_F_FIELD_COMPARE, NE, 16}, true, false, 1},
        {"compare with a bit operator", {AUDIT_F_FIELD_COMPARE, BM, 11}, true, false, 0},
        {"compare 26", {AUDIT_F_FIELD_COMPARE, EQ, 26}, true, false, 0},
        {"key", {AUDIT_F_FILTER_KEY, EQ, 0}, true, false, 1},
        {"message type never", {AUDIT_F_MSG_TYPE, EQ, 1300}, true, false, 0},
        {"unknown type never", {99, EQ, 0}, true, false, 0},
    };
    for (const auto &r : rows) {
        ctx->prio = 0;
        EXPECT_EQ(eval({r.f}, r.with_ctx, r.with_name), r.want) << r.what;
    }
}

TEST_F(AuditMatch, PermissionByCallClass)
{
    struct {
        int major;
        unsigned long a0, a1;
        u32 perm;
        int want;
    } rows[] = {
        {__NR_open, 0, 0, AUDIT_PERM_READ, 1},      {__NR_open, 0, 1, AUDIT_PERM_READ, 0},
        {__NR_open, 0, 1, AUDIT_PERM_WRITE, 1},     {__NR_open, 0, 3, AUDIT_PERM_READ, 1},
        {__NR_socketcall, 2, 0, AUDIT_PERM_WRITE, 1}, {__NR_socketcall, 3, 0, AUDIT_PERM_WRITE, 0},
        {__NR_execve, 0, 0, AUDIT_PERM_EXEC, 1},    {__NR_execve, 0, 0, AUDIT_PERM_READ, 0},
        {__NR_truncate, 0, 0, AUDIT_PERM_WRITE, 1}, {__NR_truncate, 0, 0, AUDIT_PERM_ATTR, 0},
        {__NR_chmod, 0, 0, AUDIT_PERM_ATTR, 1},     {__NR_getpid, 0, 0, 0xf, 0},
    };
    for (const auto &r : rows) {
        ctx->prio = 0;
        ctx->major = r.major;
        ctx->argv[0] = r.a0;
        ctx->argv[1] = r.a1;
        EXPECT_EQ(eval({{AUDIT_F_PERM, EQ, r.perm}}), r.want) << r.major << " a0 " << r.a0 << " a1 " << r.a1;
    }
}

// Every field must hold; the rule's priority must beat the context's; the
// winner's key replaces the context's; the action gives the state.
TEST_F(AuditMatch, AllFieldsPriorityKeyAndAction)
{
    EXPECT_EQ(eval({{AUDIT_F_UID, EQ, 1000}, {AUDIT_F_INODE, EQ, 41}}), 0);
    enum audit_state st;
    ctx->prio = 4;
    EXPECT_EQ(eval({}, true, false, 4), 0) << "equal priority does not win";
    EXPECT_EQ(eval({}, true, false, 9, AUDIT_ACTION_NEVER, &st), 1);
    EXPECT_EQ(st, AUDIT_DISABLED);
    EXPECT_EQ(ctx->prio, 9u);
    // A call forced to be recorded (priority 1) is still suppressed by a
    // matching "never" rule; without a context the first match counts.
    ctx->prio = 1;
    EXPECT_EQ(eval({{AUDIT_F_UID, EQ, 1000}}, true, false, 2, AUDIT_ACTION_NEVER, &st), 1);
    EXPECT_EQ(st, AUDIT_DISABLED);
    EXPECT_EQ(eval({}, false, false, 0, AUDIT_ACTION_ALWAYS, &st), 1);
    EXPECT_EQ(st, AUDIT_RECORD_CONTEXT);

    char key[] = "tw";
    std::vector<struct audit_field> none;
    struct audit_krule rule = {};
    rule.action = AUDIT_ACTION_ALWAYS;
    rule.prio = ~0ull;
    rule.filterkey = key;
    ctx->prio = 0;
    ASSERT_EQ(audit_filter_rules(tsk, &rule, ctx, nullptr, &st), 1);
    ASSERT_NE(ctx->filterkey, nullptr);
    EXPECT_STREQ(ctx->filterkey, "tw");
    EXPECT_NE(ctx->filterkey, key);
}
