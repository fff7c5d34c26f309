// The audit record text and the rule records, on buffers and fakes of
// the test's own: untrusted text as quotes or hex, a format call larger
// than the record's room, growth that fails, serial numbers across the
// wrap; the parse of rule records into kernel rules (errors, class
// expansion, conversions, strings) and the record listed back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_sched.h"

#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/nlattr.h>
#include <tovix/pid.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/unistd.h>

#include "../../kernel/audit/audit.h"

namespace {

bool g_expand_fails;
std::vector<std::string> g_lost;

// The watch and tree a fake parse hands out: only their addresses matter.
struct audit_watch *const kFakeWatch = reinterpret_cast<struct audit_watch *>(0x1000);
int g_watch_refs;
std::string g_watch_path;

struct pid g_pid_one; // process 1 of the caller's namespace: global number 101

} // namespace

// ---- fakes of the kernel services the portable files call

extern "C" {

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t)
{
    if (g_expand_fails || nhead)
        return -ENOMEM;
    size_t size = static_cast<size_t>(skb->end - skb->head) + static_cast<size_t>(ntail);
    auto *head = static_cast<unsigned char *>(std::malloc(size));
    memcpy(head, skb->head, static_cast<size_t>(skb->tail - skb->head));
    skb->data = head + (skb->data - skb->head);
    skb->tail = head + (skb->tail - skb->head);
    std::free(skb->head);
    skb->head = head;
    skb->end = head + size;
    return 0;
}

void audit_log_lost(const char *message) { g_lost.emplace_back(message); }

struct pid *find_vpid(int nr) { return nr == 1 ? &g_pid_one : nullptr; }

int audit_to_watch(struct audit_krule *krule, char *path, int, u32 op)
{
    if (path[0] != '/' || krule->listnr != AUDIT_LIST_EXIT || op != Audit_equal || krule->inode_f || krule->watch)
        return -EINVAL;
    g_watch_path = path;
    std::free(path);
    g_watch_refs += 2;
    krule->watch = kFakeWatch;
    return 0;
}
void audit_put_watch(struct audit_watch *) { g_watch_refs--; }
char *audit_watch_path(struct audit_watch *) { return g_watch_path.data(); }
int audit_make_tree(struct audit_krule *, char *, u32) { return -EINVAL; }
void audit_put_tree(struct audit_tree *) {}
const char *audit_tree_path(struct audit_tree *) { return ""; }

} // extern "C"

namespace audit_testing {

namespace {

// A record being built: a 1040-byte message with its 16-byte header.
class AuditTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_expand_fails = false;
        g_lost.clear();
        skb_ = new sk_buff{};
        size_t size = static_cast<size_t>(nlmsg_total_size(AUDIT_BUFSIZ));
        skb_->head = skb_->data = skb_->tail = static_cast<unsigned char *>(std::malloc(size));
        skb_->end = skb_->head + size;
        memset(skb_->head, 0, size);
        __skb_put(skb_, NLMSG_HDRLEN);
        ab_.skb = skb_;
        ab_.ctx = nullptr;
        ab_.gfp_mask = GFP_KERNEL_CTX;
    }
    void TearDown() override
    {
        std::free(skb_->head);
        delete skb_;
    }
    std::string text() const
    {
        const char *t = reinterpret_cast<const char *>(skb_->data) + NLMSG_HDRLEN;
        // The NUL after the text is always there and never counted.
        EXPECT_EQ(t[skb_->len - NLMSG_HDRLEN], '\0');
        return std::string(t, skb_->len - NLMSG_HDRLEN);
    }
    sk_buff *skb_ = nullptr;
    struct audit_buffer ab_ {};
};

TEST_F(AuditTextTest, UntrustedTextIsQuotedOrHex)
{
    struct row {
        const char *in;
        size_t len;
        const char *out;
    } rows[] = {
        {"ab c", 4, "61622063"},      {"abc", 3, "\"abc\""},          {"", 0, "\"\""},
        {"a\"b", 3, "612262"},        {"~!", 2, "\"~!\""},            {"\x7f", 1, "7F"},
        {"\xff\x01", 2, "FF01"},      {"tab\t", 4, "74616209"},
    };
    for (const row &r : rows) {
        TearDown(); // a fresh record for each row
        SetUp();
        audit_log_n_untrustedstring(&ab_, r.in, r.len);
        EXPECT_EQ(text(), r.out) << "input '" << r.in << "'";
    }
}

TEST_F(AuditTextTest, KeysAndCapabilitySets)
{
    audit_log_key(&ab_, nullptr);
    audit_log_key(&ab_, "tw");
    kernel_cap_t cap = {{0x1, 0x2}};
    audit_log_cap(&ab_, "cap_fp", &cap);
    EXPECT_EQ(text(), " key=(null) key=\"tw\" cap_fp=0000000200000001");
}

TEST_F(AuditTextTest, FormatLargerThanTheRoomIsWrittenWhole)
{
    std::string big(2000, 'x');
    big[1999] = 'y';
    audit_log_format(&ab_, "a=%d ", 5);
    audit_log_format(&ab_, "%s", big.c_str());
    audit_log_format(&ab_, " end");
    EXPECT_EQ(text(), "a=5 " + big + " end");
    EXPECT_TRUE(g_lost.empty());
}

TEST_F(AuditTextTest, HexAndQuotesGrowTheRecord)
{
    std::vector<unsigned char> bytes(1500, 0xAB);
    audit_log_n_hex(&ab_, bytes.data(), bytes.size());
    std::string quoted(1100, 'q');
    audit_log_n_string(&ab_, quoted.c_str(), quoted.size());
    std::string want;
    for (int i = 0; i < 1500; i++)
        want += "AB";
    want += "\"" + quoted + "\"";
    EXPECT_EQ(text(), want);
}

TEST_F(AuditTextTest, FailedGrowthDropsOnlyWhatDidNotFit)
{
    audit_log_format(&ab_, "kept");
    g_expand_fails = true;
    std::string big(2000, 'z');
    audit_log_format(&ab_, "%s", big.c_str());
    audit_log_n_string(&ab_, big.c_str(), big.size());
    ASSERT_EQ(g_lost.size(), 2u);
    EXPECT_EQ(g_lost[0], "out of memory in audit_expand");
    audit_log_format(&ab_, " still");
    EXPECT_EQ(text(), "kept still");
}

TEST_F(AuditTextTest, NoBufferWritesNothing)
{
    audit_log_format(nullptr, "x");
    audit_log_n_hex(nullptr, reinterpret_cast<const unsigned char *>("x"), 1);
    audit_log_untrustedstring(nullptr, "x");
    audit_log_key(nullptr, "k");
    EXPECT_EQ(text(), "");
}

TEST(AuditSerial, SkipsZeroAtTheWrap)
{
    audit_serial_last = 4294967294u;
    EXPECT_EQ(audit_serial(), 4294967295u);
    EXPECT_EQ(audit_serial(), 1u);
    EXPECT_EQ(audit_serial(), 2u);
}

// ---- rules

// The caller of a parse: its credentials name the initial user namespace.
class AuditRuleTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        static const unsigned int signal_calls[] = {__NR_kill, __NR_tgkill, __NR_tkill, ~0u};
        // Registered once for the whole program; a second time is refused.
        int err = audit_register_class(AUDIT_CLASS_SIGNAL, signal_calls);
        EXPECT_TRUE(err == 0 || err == -EINVAL);
        static const unsigned int too_big[] = {2032, ~0u};
        EXPECT_EQ(audit_register_class(3, too_big), -EINVAL);
        EXPECT_EQ(audit_register_class(16, signal_calls), -EINVAL);
        EXPECT_EQ(audit_register_class(AUDIT_CLASS_SIGNAL, signal_calls), -EINVAL);
    }
    void SetUp() override
    {
        cred_.user_ns = &init_user_ns;
        struct task_struct *t = host_current_task();
        saved_cred_ = t->cred;
        saved_real_ = t->real_cred;
        t->cred = t->real_cred = &cred_;
        g_pid_one.numbers[0].nr = 101;
        g_watch_refs = 0;
        memset(buf_, 0, sizeof(buf_));
        rule()->flags = AUDIT_LIST_EXIT;
        rule()->action = AUDIT_ACTION_ALWAYS;
    }
    void TearDown() override
    {
        struct task_struct *t = host_current_task();
        t->cred = saved_cred_;
        t->real_cred = saved_real_;
    }
    audit_rule_data *rule() { return reinterpret_cast<audit_rule_data *>(buf_); }
    void field(u32 type, u32 op, u32 value)
    {
        audit_rule_data *r = rule();
        r->fields[r->field_count] = type;
        r->fieldflags[r->field_count] = op;
        r->values[r->field_count] = value;
        r->field_count++;
    }
    void string(u32 type, const std::string &s, u32 op = AUDIT_OP_EQUAL)
    {
        memcpy(rule()->buf + used_, s.data(), s.size());
        used_ += s.size();
        field(type, op, static_cast<u32>(s.size()));
    }
    size_t size() const { return sizeof(audit_rule_data) + used_; }
    // The parse's error, or 0 (the rule is freed again).
    int parse_error()
    {
        struct audit_entry *e = audit_data_to_entry(rule(), size());
        if (IS_ERR(e))
            return static_cast<int>(PTR_ERR(e));
        audit_free_rule(e);
        return 0;
    }

    alignas(4) unsigned char buf_[sizeof(audit_rule_data) + 8192];
    size_t used_ = 0;
    struct cred cred_ {};
    const struct cred *saved_cred_ = nullptr, *saved_real_ = nullptr;
};

TEST_F(AuditRuleTest, ParseTable)
{
    struct row {
        const char *what;
        void (*build)(AuditRuleTest *t);
        int error;
    } rows[] = {
        {"empty exit rule", [](AuditRuleTest *) {}, 0},
        {"list 3", [](AuditRuleTest *t) { t->rule()->flags = AUDIT_LIST_WATCH; }, -EINVAL},
        {"list 6", [](AuditRuleTest *t) { t->rule()->flags = 6; }, -EINVAL},
        {"prepended task rule", [](AuditRuleTest *t) { t->rule()->flags = AUDIT_LIST_TASK | AUDIT_LIST_PREPEND; }, 0},
        {"entry list, always", [](AuditRuleTest *t) { t->rule()->flags = AUDIT_LIST_ENTRY; }, -EINVAL},
        {"entry list, never",
         [](AuditRuleTest *t) {
             t->rule()->flags = AUDIT_LIST_ENTRY;
             t->rule()->action = AUDIT_ACTION_NEVER;
         },
         0},
        {"possible", [](AuditRuleTest *t) { t->rule()->action = AUDIT_POSSIBLE; }, -EINVAL},
        {"action 3", [](AuditRuleTest *t) { t->rule()->action = 3; }, -EINVAL},
        {"65 fields", [](AuditRuleTest *t) { t->rule()->field_count = 65; }, -EINVAL},
        {"64 fields",
         [](AuditRuleTest *t) {
             for (u32 i = 0; i < 64; i++)
                 t->field(AUDIT_F_ARG2, AUDIT_OP_BITTEST, i);
         },
         0},
        {"unknown operator", [](AuditRuleTest *t) { t->field(AUDIT_F_UID, 0x12345678, 0); }, -EINVAL},
        {"unknown field", [](AuditRuleTest *t) { t->field(25, AUDIT_OP_EQUAL, 0); }, -EINVAL},
        {"bit mask on a uid", [](AuditRuleTest *t) { t->field(AUDIT_F_UID, AUDIT_OP_BITMASK, 1); }, -EINVAL},
        {"bit test on an exit value", [](AuditRuleTest *t) { t->field(AUDIT_F_EXIT, AUDIT_OP_BITTEST, 1); }, -EINVAL},
        {"bit mask on an argument", [](AuditRuleTest *t) { t->field(AUDIT_F_ARG0, AUDIT_OP_BITMASK, 1); }, 0},
        {"uid all ones", [](AuditRuleTest *t) { t->field(AUDIT_F_UID, AUDIT_OP_EQUAL, ~0u); }, -EINVAL},
        {"pid 1", [](AuditRuleTest *t) { t->field(AUDIT_F_PID, AUDIT_OP_EQUAL, 1); }, 0},
        {"pid of nobody", [](AuditRuleTest *t) { t->field(AUDIT_F_PPID, AUDIT_OP_EQUAL, 999); }, -ESRCH},
        {"arch less than", [](AuditRuleTest *t) { t->field(AUDIT_F_ARCH, AUDIT_OP_LESS_THAN, 1); }, -EINVAL},
        {"message type, exit list", [](AuditRuleTest *t) { t->field(AUDIT_F_MSG_TYPE, AUDIT_OP_EQUAL, 1300); },
         -EINVAL},
        {"message type, exclude list",
         [](AuditRuleTest *t) {
             t->rule()->flags = AUDIT_LIST_EXCLUDE;
             t->field(AUDIT_F_MSG_TYPE, AUDIT_OP_GREATER_THAN, 1300);
         },
         0},
        {"login uid set 2", [](AuditRuleTest *t) { t->field(AUDIT_F_LOGIN_UID_SET, AUDIT_OP_EQUAL, 2); }, -EINVAL},
        {"permission 15", [](AuditRuleTest *t) { t->field(AUDIT_F_PERM, AUDIT_OP_EQUAL, 15); }, 0},
        {"permission 16", [](AuditRuleTest *t) { t->field(AUDIT_F_PERM, AUDIT_OP_EQUAL, 16); }, -EINVAL},
        {"file type 0xF000", [](AuditRuleTest *t) { t->field(AUDIT_F_FILE_TYPE, AUDIT_OP_EQUAL, 0xF000); }, 0},
        {"file type 0x1F000", [](AuditRuleTest *t) { t->field(AUDIT_F_FILE_TYPE, AUDIT_OP_EQUAL, 0x1F000); }, -EINVAL},
        {"comparison 25", [](AuditRuleTest *t) { t->field(AUDIT_F_FIELD_COMPARE, AUDIT_OP_EQUAL, 25); }, 0},
        {"comparison 26", [](AuditRuleTest *t) { t->field(AUDIT_F_FIELD_COMPARE, AUDIT_OP_EQUAL, 26); }, -EINVAL},
        {"key of 256", [](AuditRuleTest *t) { t->string(AUDIT_F_FILTER_KEY, std::string(256, 'k')); }, 0},
        {"key of 257", [](AuditRuleTest *t) { t->string(AUDIT_F_FILTER_KEY, std::string(257, 'k')); }, -EINVAL},
        {"two keys",
         [](AuditRuleTest *t) {
             t->string(AUDIT_F_FILTER_KEY, "a");
             t->string(AUDIT_F_FILTER_KEY, "b");
         },
         -EINVAL},
        {"key past the string area", [](AuditRuleTest *t) { t->field(AUDIT_F_FILTER_KEY, AUDIT_OP_EQUAL, 3); }, -EINVAL},
        {"empty key", [](AuditRuleTest *t) { t->field(AUDIT_F_FILTER_KEY, AUDIT_OP_EQUAL, 0); }, -EINVAL},
        {"inode, task list",
         [](AuditRuleTest *t) {
             t->rule()->flags = AUDIT_LIST_TASK;
             t->field(AUDIT_F_INODE, AUDIT_OP_EQUAL, 5);
         },
         -EINVAL},
        {"inode greater than", [](AuditRuleTest *t) { t->field(AUDIT_F_INODE, AUDIT_OP_GREATER_THAN, 5); }, -EINVAL},
        {"two inodes",
         [](AuditRuleTest *t) {
             t->field(AUDIT_F_INODE, AUDIT_OP_EQUAL, 5);
             t->field(AUDIT_F_INODE, AUDIT_OP_EQUAL, 6);
         },
         -EINVAL},
        {"watch then inode",
         [](AuditRuleTest *t) {
             t->string(AUDIT_F_WATCH, "/tmp/w");
             t->field(AUDIT_F_INODE, AUDIT_OP_EQUAL, 6);
         },
         -EINVAL},
        {"watch of a relative path", [](AuditRuleTest *t) { t->string(AUDIT_F_WATCH, "tmp/w"); }, -EINVAL},
        {"watch path of 4097", [](AuditRuleTest *t) { t->string(AUDIT_F_WATCH, "/" + std::string(4096, 'p')); },
         -EINVAL},
    };
    for (const row &r : rows) {
        SetUp();
        used_ = 0;
        r.build(this);
        EXPECT_EQ(parse_error(), r.error) << r.what;
        // Every watch reference a parse took is dropped again.
        EXPECT_EQ(g_watch_refs, 0) << r.what;
        TearDown();
    }
    SetUp();
}

TEST_F(AuditRuleTest, ConversionsAndListing)
{
    // Bit 2039 names class 8: the signal calls, the class bit itself gone.
    rule()->mask[2039 / 32] |= 1u << (2039 % 32);
    field(AUDIT_F_LOGIN_UID, AUDIT_OP_NOT_EQUAL, 4294967295u);
    field(AUDIT_F_PID, AUDIT_OP_EQUAL, 1);
    string(AUDIT_F_WATCH, "/tmp/w");
    string(AUDIT_F_FILTER_KEY, "tw");
    field(AUDIT_F_UID, AUDIT_OP_GREATER_EQUAL, 1000);
    rule()->flags |= AUDIT_LIST_PREPEND;

    struct audit_entry *e = audit_data_to_entry(rule(), size());
    ASSERT_FALSE(IS_ERR(e));
    struct audit_krule *k = &e->rule;
    EXPECT_EQ(k->flags, static_cast<u32>(AUDIT_LIST_PREPEND));
    EXPECT_EQ(k->listnr, static_cast<u32>(AUDIT_LIST_EXIT));
    EXPECT_EQ(k->fields[0].type, static_cast<u32>(AUDIT_F_LOGIN_UID_SET));
    EXPECT_EQ(k->fields[0].val, 0u);
    EXPECT_EQ(k->fields[0].op, static_cast<u32>(Audit_not_equal));
    EXPECT_EQ(k->fields[1].val, 101u); // the global number
    EXPECT_EQ(k->watch, kFakeWatch);
    EXPECT_STREQ(k->filterkey, "tw");
    EXPECT_EQ(k->buflen, 8u);
    EXPECT_EQ(__kuid_val(k->fields[4].uid), 1000u);
    EXPECT_EQ(k->mask[2039 / 32] & (1u << (2039 % 32)), 0u);
    for (unsigned int nr : {__NR_kill, __NR_tgkill, __NR_tkill}) {
        EXPECT_TRUE(k->mask[nr / 32] & (1u << (nr % 32))) << nr;
        EXPECT_TRUE(audit_match_class(AUDIT_CLASS_SIGNAL, nr));
    }
    EXPECT_FALSE(audit_match_class(AUDIT_CLASS_SIGNAL, __NR_read));
    EXPECT_FALSE(audit_match_class(AUDIT_CLASS_SIGNAL, 2048));
    EXPECT_FALSE(audit_match_class(AUDIT_CLASS_SIGNAL_32, __NR_kill));

    k->flags = 0; // as once inserted
    audit_rule_data *back = audit_krule_to_data(k);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->flags, static_cast<u32>(AUDIT_LIST_EXIT));
    EXPECT_EQ(back->field_count, 5u);
    EXPECT_EQ(back->fields[0], static_cast<u32>(AUDIT_F_LOGIN_UID_SET));
    EXPECT_EQ(back->values[0], 0u);
    EXPECT_EQ(back->fieldflags[0], AUDIT_OP_NOT_EQUAL);
    EXPECT_EQ(back->values[2], 6u);
    EXPECT_EQ(back->values[3], 2u);
    EXPECT_EQ(back->fieldflags[4], AUDIT_OP_GREATER_EQUAL);
    EXPECT_EQ(back->buflen, 8u);
    EXPECT_EQ(std::string(back->buf, 8), "/tmp/wtw");
    EXPECT_EQ(memcmp(back->mask, k->mask, sizeof(back->mask)), 0);
    kfree(back);
    audit_put_watch(k->watch); // the parse's own reference
    audit_free_rule(e);
    EXPECT_EQ(g_watch_refs, 0);
}

// An inode rule is found by its inode only when it asks for equality.
TEST_F(AuditRuleTest, InodeFieldByOperator)
{
    field(AUDIT_F_INODE, AUDIT_OP_EQUAL, 77);
    struct audit_entry *e = audit_data_to_entry(rule(), size());
    ASSERT_FALSE(IS_ERR(e));
    EXPECT_EQ(e->rule.inode_f, &e->rule.fields[0]);
    audit_free_rule(e);
    rule()->fieldflags[0] = AUDIT_OP_NOT_EQUAL;
    e = audit_data_to_entry(rule(), size());
    ASSERT_FALSE(IS_ERR(e));
    EXPECT_EQ(e->rule.inode_f, nullptr);
    audit_free_rule(e);
}

TEST(AuditUnpack, LengthsAndLimits)
{
    char area[5000];
    memset(area, 'a', sizeof(area));
    void *p = area;
    size_t remain = sizeof(area);
    EXPECT_EQ(PTR_ERR(audit_unpack_string(&p, &remain, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(audit_unpack_string(&p, &remain, 5001)), -EINVAL);
    EXPECT_EQ(PTR_ERR(audit_unpack_string(&p, &remain, 4097)), -ENAMETOOLONG);
    char *s = audit_unpack_string(&p, &remain, 4096);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_EQ(strlen(s), 4096u);
    EXPECT_EQ(remain, 904u);
    EXPECT_EQ(p, static_cast<void *>(area + 4096));
    kfree(s);
}

} // namespace

} // namespace audit_testing
