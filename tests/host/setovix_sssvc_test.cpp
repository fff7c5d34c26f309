// The SETovix security server on the host: policies compiled from text by
// the policy compiler's library, loaded through security_load_policy and
// questioned through the server's interface.  The server's state is
// global and permanent once a policy is in force, so every case loads the
// policy it needs (a reload) and the first case checks the answers given
// before any policy exists.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "polc.h"

#include <tovix/audit.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/vsprintf.h>
#include <tovix/mm.h>
#include "../../security/setovix/include/avc.h"
#include "../../security/setovix/include/security.h"
#include "../../security/setovix/include/setovix.h"
#include "../../security/setovix/ss/services.h"

// ---- what the server calls outside itself

namespace {
struct Record {
    int type;
    std::string text;
};
std::vector<Record> g_records;
std::vector<u32> g_resets;
int g_complete_inits;
int g_route_bumps;
} // namespace

struct audit_buffer {
    int type;
    std::string text;
};

// (Linkage as the headers declare it.)
int setovix_enforcing = 1;

int avc_ss_reset(u32 seqno)
{
    g_resets.push_back(seqno);
    return 0;
}
void stxnl_notify_policyload(u32) {}
void setovix_status_update_policyload(int) {}
void setovix_complete_init(void) { g_complete_inits++; }
void ss_bump_route_generations(void) { g_route_bumps++; }
// One thread: no question overlaps a reload.
void ss_sidtab_copy_begin(void) {}
void ss_sidtab_copy_end(void) {}
unsigned int ss_sidtab_copy_mark(void) { return 0; }
bool ss_sidtab_copy_wait(unsigned int) { return false; }
void ss_caller_audit_ids(u32 *auid, u32 *ses)
{
    *auid = 1000;
    *ses = 7;
}
// Uncached: every check asks the server.
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned, struct av_decision *avd)
{
    security_compute_av(ssid, tsid, tclass, avd);
    return (requested & ~avd->allowed) ? -EACCES : 0;
}
struct audit_buffer *audit_log_start(struct audit_context *, gfp_t, int type) { return new audit_buffer{type, ""}; }
void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    ab->text += buf;
}
void audit_log_end(struct audit_buffer *ab)
{
    g_records.push_back({ab->type, ab->text});
    delete ab;
}

namespace {

// ---- policies

// The initial SIDs every policy here gives (the ones the kernel needs).
const char *kSids = R"(sid kernel system_u:system_r:kernel_t;
sid security system_u:object_r:file_t;
sid unlabeled system_u:object_r:unlabeled_t;
sid file system_u:object_r:file_t;
sid any_socket system_u:system_r:kernel_t;
sid devnull system_u:object_r:file_t;
)";

// The policy most cases use; `@` markers are replaced by variants.
const char *kBase = R"(
version 29;
policycap network_peer_controls;
policycap always_check_network;
attribute domain;
attribute file_type;
type kernel_t attrs domain;
type user_t attrs domain;
type demo_t attrs domain;
type other_t;
type parent_t attrs domain;
type child_t attrs domain;
type perm_t attrs domain;
type file_t attrs file_type;
type tmp_t attrs file_type;
type user_tmp_t attrs file_type;
type notes_t attrs file_type;
type member_t attrs file_type;
type changed_t attrs file_type;
type exec_t attrs file_type;
type other_exec_t attrs file_type;
type bad_exec_t attrs file_type;
type unlabeled_t;
type fs_t;
type proc_t;
type proc_net_t;
type proc_sys_dir_t;
type port_t;
type low_port_t;
type http_port_t;
type lo_if_t;
type lo_msg_t;
type lo_node_t;
type node6_t;
@GONE@
@MANY@
bound type child_t by parent_t;
permissive perm_t;
role system_r types { domain };
role demo_r types { demo_t };
role other_r types { other_t };
user system_u roles { system_r demo_r other_r object_r };
user staff_u roles { system_r object_r };
user guest_u roles { demo_r other_r };
role many_r types { many };
user many_u roles { many_r };
allow user_t many : process transition;
role_allow system_r many_r;

allow domain self : process *;
allow user_t file_t : file { read write getattr open };
allow user_t tmp_t : file { read getattr };
allow user_t tmp_t : dir { search write add_name };
dontaudit user_t tmp_t : file write;
allow user_t demo_t : process transition;
allow user_t other_t : process transition;
allow parent_t file_t : file read;
allow child_t file_t : file { read write append };
allow user_t user_t : tcp_socket create;
constrain file write (u1 == u2 or t1 == kernel_t);
validatetrans file (u1 == u2 or t3 == kernel_t);
role_allow system_r demo_r;

type_transition user_t tmp_t : file user_tmp_t;
type_transition user_t tmp_t : file notes_t "notes.txt";
type_transition user_t exec_t : process demo_t;
type_transition user_t bad_exec_t : process other_t;
role_transition system_r exec_t demo_r;
type_member user_t tmp_t : file member_t;
type_change user_t file_t : file changed_t;
default_user chr_file target;
default_role blk_file target;
default_type lnk_file source;

bool flip false;
if (flip) {
    allow user_t tmp_t : file append;
    type_transition user_t file_t : file tmp_t;
}

@SIDS@
sid fs system_u:object_r:fs_t;
sid port system_u:object_r:port_t;
sid netif system_u:object_r:lo_if_t;
sid node system_u:object_r:lo_node_t;

fs_use xattr ext2 system_u:object_r:fs_t;
fs_use trans tmpfs system_u:object_r:tmp_t;
genfs proc "/" system_u:object_r:proc_t;
genfs proc "/net" system_u:object_r:proc_net_t;
genfs proc "/sys" dir system_u:object_r:proc_sys_dir_t;
port tcp 1-1023 system_u:object_r:low_port_t;
port tcp 80 system_u:object_r:http_port_t;
netif lo system_u:object_r:lo_if_t system_u:object_r:lo_msg_t;
node "127.0.0.0/8" system_u:object_r:lo_node_t;
node "::1" "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" system_u:object_r:node6_t;
)";

std::string policy_text(bool with_gone = true)
{
    std::string s = kBase;
    s.replace(s.find("@GONE@"), 6, with_gone ? "type gone_t attrs file_type;" : "");
    s.replace(s.find("@SIDS@"), 6, kSids);
    // Thirty types of one role: more reachable contexts than the first
    // allocation of the reachable-contexts query holds.
    std::string many = "attribute many;\n";
    for (int i = 0; i < 30; i++)
        many += "type many" + std::to_string(i) + "_t attrs many;\n";
    s.replace(s.find("@MANY@"), 6, many);
    return s;
}

std::vector<u8> compile(const std::string &text, setovix_polc::Options opt = {})
{
    setovix_polc::Result r = setovix_polc::compile(text, opt);
    EXPECT_TRUE(r.ok) << r.error();
    return r.image;
}

int load(std::vector<u8> image) { return security_load_policy(image.data(), image.size()); }

u32 sid_of(const std::string &ctx)
{
    u32 sid = 0;
    EXPECT_EQ(security_context_to_sid(ctx.c_str(), static_cast<u32>(ctx.size()), &sid, GFP_KERNEL_CTX), 0) << ctx;
    return sid;
}

std::string context_of(u32 sid, bool force = false)
{
    char *s = nullptr;
    u32 len = 0;
    int rc = force ? security_sid_to_context_force(sid, &s, &len) : security_sid_to_context(sid, &s, &len);
    if (rc)
        return "error " + std::to_string(rc);
    std::string r(s, strnlen(s, len));
    kfree(s);
    return r;
}

// Kernel permission bit `name` of kernel class `tclass`.
u32 perm(u16 tclass, const char *name)
{
    const security_class_mapping &m = secclass_map[tclass - 1];
    for (int i = 0; m.perms[i]; i++)
        if (!strcmp(m.perms[i], name))
            return 1u << i;
    ADD_FAILURE() << "no permission " << name;
    return 0;
}

struct av_decision decide(const std::string &s, const std::string &t, u16 tclass)
{
    struct av_decision avd;
    security_compute_av(sid_of(s), sid_of(t), tclass, &avd);
    return avd;
}

bool logged_record(int type, const std::string &text)
{
    for (const Record &r : g_records)
        if (r.type == type && r.text == text)
            return true;
    return false;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        setovix_enforcing = 1;
        ASSERT_EQ(load(compile(policy_text())), 0);
        int zero = 0;
        ASSERT_EQ(security_set_bools(1, &zero), 0);
        g_records.clear();
        host_printk_log().clear();
    }
};

// ---- before any policy

TEST(ServerBeforeLoad, InitialNamesAndAllowAll)
{
    if (ss_initialized)
        GTEST_SKIP() << "a policy is already in force";
    struct {
        const char *text;
        u32 len;
        u32 sid;
    } to_sid[] = {
        {"unlabeled", 9, SECINITSID_UNLABELED},
        {"unlabeled", 10, SECINITSID_UNLABELED}, // with its NUL
        {"kernel", 6, SECINITSID_KERNEL},
        {"scmp_packet", 11, SECINITSID_SCMP_PACKET},
        {"devnull", 7, SECINITSID_KERNEL}, // only names 1 to 26 are compared
        {"system_u:object_r:file_t", 24, SECINITSID_KERNEL},
    };
    for (auto &c : to_sid) {
        u32 sid = 99;
        EXPECT_EQ(security_context_to_sid(c.text, c.len, &sid, GFP_KERNEL_CTX), 0) << c.text;
        EXPECT_EQ(sid, c.sid) << c.text;
    }
    u32 sid;
    EXPECT_EQ(security_context_to_sid("kernel", 0, &sid, GFP_KERNEL_CTX), -EINVAL);

    EXPECT_EQ(context_of(0), "null");
    EXPECT_EQ(context_of(SECINITSID_UNLABELED), "unlabeled");
    EXPECT_EQ(context_of(SECINITSID_DEVNULL), "devnull");
    EXPECT_EQ(context_of(28), "error -22");
    u32 len;
    ASSERT_EQ(security_sid_to_context(SECINITSID_KERNEL, nullptr, &len), 0);
    EXPECT_EQ(len, 7u);

    struct av_decision avd;
    security_compute_av(SECINITSID_KERNEL, SECINITSID_UNLABELED, SECCLASS_FILE, &avd);
    EXPECT_EQ(avd.allowed, 0xffffffffu);
    EXPECT_EQ(security_validate_transition(1, 3, 1, SECCLASS_FILE), 0);
    u32 out;
    ASSERT_EQ(security_transition_sid(5, 3, SECCLASS_PROCESS, nullptr, &out), 0);
    EXPECT_EQ(out, 5u);
    ASSERT_EQ(security_transition_sid(5, 3, SECCLASS_FILE, nullptr, &out), 0);
    EXPECT_EQ(out, 3u);
    void *rule;
    char type[] = "user_t";
    EXPECT_EQ(setovix_audit_rule_init(15, Audit_equal, type, &rule), -EOPNOTSUPP);
    u32 *sids;
    u32 nel = 5;
    EXPECT_EQ(security_get_user_sids(1, "system_u", &sids, &nel), 0);
    EXPECT_EQ(nel, 0u);
    // The labelling queries give their defaults.
    u32 q;
    ASSERT_EQ(security_port_sid(6, 80, &q), 0);
    EXPECT_EQ(q, SECINITSID_PORT);
    ASSERT_EQ(security_netif_sid("lo", &q), 0);
    EXPECT_EQ(q, SECINITSID_NETIF);
    const u8 lo[4] = {127, 0, 0, 1};
    ASSERT_EQ(security_node_sid(2, lo, 4, &q), 0);
    EXPECT_EQ(q, SECINITSID_NODE);
    EXPECT_EQ(security_genfs_sid("proc", "/", SECCLASS_DIR, &q), -ENOENT);
    EXPECT_EQ(q, SECINITSID_UNLABELED);
    EXPECT_EQ(security_bounded_transition(1, 3), 0);
    EXPECT_EQ(security_policycap_supported(POLICYDB_CAPABILITY_NETPEER), 0);

    // The first load labels the file systems mounted before it.
    int inits = g_complete_inits;
    ASSERT_EQ(load(compile(policy_text())), 0);
    EXPECT_EQ(g_complete_inits, inits + 1);
    EXPECT_EQ(context_of(SECINITSID_KERNEL), "system_u:system_r:kernel_t");
    // A SID missing from the policy reads as the unlabeled one.
    EXPECT_EQ(context_of(SECINITSID_NETMSG), "system_u:object_r:unlabeled_t");
    EXPECT_EQ(setovix_policycap_netpeer, 1);
    EXPECT_EQ(setovix_policycap_openperm, 0);
    EXPECT_EQ(setovix_policycap_alwaysnetwork, 1);
}

// ---- contexts

TEST_F(Server, ContextStrings)
{
    struct {
        std::string text;
        int rc;
    } cases[] = {
        {"system_u:system_r:user_t", 0},
        {"system_u:object_r:tmp_t", 0},                   // object_r needs no role types
        {std::string("system_u:system_r:user_t\0", 25), 0}, // NUL as the last byte
        {std::string("system_u:system_r:user_t\0xx", 27), -EINVAL},
        {"system_u:system_r", -EINVAL},
        {"system_u:system_r:domain", -EINVAL}, // an attribute
        {"nobody_u:system_r:user_t", -EINVAL},
        {"system_u:nobody_r:user_t", -EINVAL},
        {"system_u:system_r:nobody_t", -EINVAL},
        {"system_u:demo_r:user_t", -EINVAL},  // the role lacks the type
        {"guest_u:system_r:user_t", -EINVAL}, // the user lacks the role
        {"system_u:system_r:user_t:s0", -EINVAL},
    };
    for (auto &c : cases) {
        u32 sid = 0;
        EXPECT_EQ(security_context_to_sid(c.text.data(), static_cast<u32>(c.text.size()), &sid, GFP_KERNEL_CTX), c.rc)
            << c.text;
        if (!c.rc)
            EXPECT_EQ(context_of(sid), std::string(c.text.c_str())) << c.text;
    }
    // The same context gives the same SID; the printed length counts the NUL.
    EXPECT_EQ(sid_of("system_u:system_r:user_t"), sid_of("system_u:system_r:user_t"));
    u32 len;
    ASSERT_EQ(security_sid_to_context(sid_of("system_u:system_r:user_t"), nullptr, &len), 0);
    EXPECT_EQ(len, sizeof("system_u:system_r:user_t"));

    // With a default SID and no MLS in the policy, a range is skipped.
    const char *ranged = "system_u:system_r:user_t:s0:c1";
    u32 dsid;
    ASSERT_EQ(security_context_to_sid_default(ranged, static_cast<u32>(strlen(ranged)), &dsid, SECINITSID_KERNEL,
                                              GFP_KERNEL_CTX),
              0);
    EXPECT_EQ(context_of(dsid), "system_u:system_r:user_t");

    // Force mode keeps an unknown context as its string.
    const char *unknown = "nobody_u:system_r:user_t";
    u32 sid;
    ASSERT_EQ(security_context_to_sid_force(unknown, static_cast<u32>(strlen(unknown)), &sid), 0);
    EXPECT_GT(sid, SECINITSID_NUM);
    EXPECT_EQ(context_of(sid, true), unknown);
    EXPECT_EQ(context_of(sid), "system_u:object_r:unlabeled_t");
    EXPECT_TRUE(host_printk_logged("Context nobody_u:system_r:user_t is not valid (left unmapped)"));
    // An unknown SID reads as unlabeled; printing never invents a context.
    EXPECT_EQ(context_of(0x7ffffff0), "system_u:object_r:unlabeled_t");
    EXPECT_STREQ(security_get_initial_sid_context(27), "devnull");
    EXPECT_EQ(security_get_initial_sid_context(28), nullptr);
}

// ---- decisions

TEST_F(Server, Decisions)
{
    const u32 R = perm(SECCLASS_FILE, "read"), W = perm(SECCLASS_FILE, "write"),
              G = perm(SECCLASS_FILE, "getattr"), O = perm(SECCLASS_FILE, "open");
    struct {
        const char *s, *t;
        u16 tclass;
        u32 allowed;
        u32 auditdeny_clear; // bits whose denial is not audited
        bool permissive;
    } cases[] = {
        // Same user: the write constraint holds.
        {"system_u:system_r:user_t", "system_u:object_r:file_t", SECCLASS_FILE, R | W | G | O, 0, false},
        // Other user: the constraint removes write, keeps the rest.
        {"staff_u:system_r:user_t", "system_u:object_r:file_t", SECCLASS_FILE, R | G | O, 0, false},
        // dontaudit silences write only.
        {"system_u:system_r:user_t", "system_u:object_r:tmp_t", SECCLASS_FILE, R | G, W, false},
        // A permissive domain gets the flag even with nothing allowed.
        {"system_u:system_r:perm_t", "system_u:object_r:file_t", SECCLASS_FILE, 0, 0, true},
        // Attribute rule: every domain may do every process permission on itself.
        {"system_u:system_r:kernel_t", "system_u:system_r:kernel_t", SECCLASS_PROCESS, 0x3fffffff, 0, false},
        // Bounded type: what its bound lacks is taken away.
        {"system_u:system_r:child_t", "system_u:object_r:file_t", SECCLASS_FILE, R, 0, false},
        {"system_u:system_r:user_t", "system_u:system_r:user_t", SECCLASS_TCP_SOCKET,
         perm(SECCLASS_TCP_SOCKET, "create"), 0, false},
        {"system_u:system_r:user_t", "system_u:object_r:file_t", SECCLASS_DIR, 0, 0, false},
    };
    for (auto &c : cases) {
        struct av_decision avd = decide(c.s, c.t, c.tclass);
        EXPECT_EQ(avd.allowed, c.allowed) << c.s << " " << c.t;
        EXPECT_EQ(~avd.auditdeny, c.auditdeny_clear) << c.s << " " << c.t;
        EXPECT_EQ(!!(avd.flags & AVD_FLAGS_PERMISSIVE), c.permissive) << c.s;
        EXPECT_EQ(avd.seqno, latest_granting);
    }
    // Bits past the class's last permission are denied and audited.
    struct av_decision avd = decide("system_u:system_r:kernel_t", "system_u:system_r:kernel_t", SECCLASS_PROCESS);
    EXPECT_EQ(avd.auditdeny & 0xc0000000u, 0xc0000000u);
    // The policy-class entry point takes the policy's numbers unmapped.
    struct av_decision user;
    security_compute_av_user(sid_of("system_u:system_r:user_t"), sid_of("system_u:object_r:file_t"),
                             unmap_class(SECCLASS_FILE), &user);
    EXPECT_NE(user.allowed, 0u);
    // Unknown SIDs resolve to unlabeled: nothing allowed, never an error.
    security_compute_av(0x7ffffff0, sid_of("system_u:object_r:file_t"), SECCLASS_FILE, &avd);
    EXPECT_EQ(avd.allowed, 0u);
}

TEST_F(Server, BoundsAreAudited)
{
    decide("system_u:system_r:child_t", "system_u:object_r:file_t", SECCLASS_FILE);
    EXPECT_TRUE(logged_record(AUDIT_REC_SETOVIX_ERR,
                              "op=security_compute_av reason=bounds scontext=system_u:system_r:child_t "
                              "tcontext=system_u:object_r:file_t tclass=file perms=write,append"));
    u32 parent = sid_of("system_u:system_r:parent_t"), child = sid_of("system_u:system_r:child_t");
    EXPECT_EQ(security_bounded_transition(parent, child), 0);
    EXPECT_EQ(security_bounded_transition(child, child), 0);
    EXPECT_EQ(security_bounded_transition(child, parent), -EPERM);
    EXPECT_TRUE(logged_record(AUDIT_REC_SETOVIX_ERR,
                              "op=security_bounded_transition result=denied oldcontext=system_u:system_r:child_t "
                              "newcontext=system_u:system_r:parent_t"));
    // Unknown SIDs read as unlabeled.
    EXPECT_EQ(security_bounded_transition(0x7ffffff0, SECINITSID_UNLABELED), 0);
}

TEST_F(Server, RelabelConstraints)
{
    u32 file = sid_of("system_u:object_r:file_t"), staff_file = sid_of("staff_u:object_r:file_t"),
        tmp = sid_of("system_u:object_r:tmp_t"), user = sid_of("system_u:system_r:user_t"),
        kernel = sid_of("system_u:system_r:kernel_t");
    struct {
        u32 from, to, task;
        u16 tclass;
        int enforcing, rc;
    } cases[] = {
        {file, tmp, user, SECCLASS_FILE, 1, 0},            // same user
        {file, staff_file, kernel, SECCLASS_FILE, 1, 0},   // the relabelling task may
        {file, staff_file, user, SECCLASS_FILE, 1, -EPERM},
        {file, staff_file, user, SECCLASS_FILE, 0, 0}, // permissive: recorded, allowed
        {file, staff_file, user, SECCLASS_DIR, 1, 0},  // no constraint on the class
        {file, staff_file, user, 0, 1, -EINVAL},
    };
    for (auto &c : cases) {
        g_records.clear();
        setovix_enforcing = c.enforcing;
        EXPECT_EQ(security_validate_transition(c.from, c.to, c.task, c.tclass), c.rc) << c.to << " " << c.task;
        bool denied = c.from == file && c.to == staff_file && c.task == user && c.tclass == SECCLASS_FILE;
        EXPECT_EQ(logged_record(AUDIT_REC_SETOVIX_ERR,
                                "security_validate_transition:  denied for oldcontext=system_u:object_r:file_t "
                                "newcontext=staff_u:object_r:file_t taskcontext=system_u:system_r:user_t tclass=file"),
                  denied);
    }
    setovix_enforcing = 1;
}

TEST_F(Server, RoleChangesNeedRoleAllow)
{
    const u32 T = perm(SECCLASS_PROCESS, "transition");
    struct {
        const char *target;
        bool transition;
    } cases[] = {
        {"system_u:demo_r:demo_t", true},    // role_allow system_r demo_r
        {"system_u:other_r:other_t", false}, // no role allow: the type rule alone is not enough
    };
    for (auto &c : cases) {
        struct av_decision avd = decide("system_u:system_r:user_t", c.target, SECCLASS_PROCESS);
        EXPECT_EQ(!!(avd.allowed & T), c.transition) << c.target;
    }
}

// ---- new SIDs

TEST_F(Server, Transitions)
{
    const char *user = "system_u:system_r:user_t";
    const char *staff = "staff_u:system_r:user_t";
    struct {
        const char *s, *t;
        u16 tclass;
        u32 kind;
        const char *name;
        const char *want;
    } cases[] = {
        {user, "system_u:object_r:tmp_t", SECCLASS_FILE, AVTAB_TRANSITION, nullptr, "system_u:object_r:user_tmp_t"},
        {user, "system_u:object_r:tmp_t", SECCLASS_FILE, AVTAB_TRANSITION, "notes.txt", "system_u:object_r:notes_t"},
        {user, "system_u:object_r:tmp_t", SECCLASS_FILE, AVTAB_TRANSITION, "other.txt", "system_u:object_r:user_tmp_t"},
        // No rule: object_r and the directory's type, the creator's user.
        {staff, "system_u:object_r:file_t", SECCLASS_FILE, AVTAB_TRANSITION, nullptr, "staff_u:object_r:file_t"},
        {user, "system_u:object_r:exec_t", SECCLASS_PROCESS, AVTAB_TRANSITION, nullptr, "system_u:demo_r:demo_t"},
        // Sockets take the creator's role and type.
        {user, "system_u:object_r:tmp_t", SECCLASS_TCP_SOCKET, AVTAB_TRANSITION, nullptr, "system_u:system_r:user_t"},
        // Class defaults.
        {staff, "system_u:object_r:file_t", SECCLASS_CHR_FILE, AVTAB_TRANSITION, nullptr, "system_u:object_r:file_t"},
        {user, "system_u:system_r:kernel_t", SECCLASS_BLK_FILE, AVTAB_TRANSITION, nullptr, "system_u:system_r:kernel_t"},
        {user, "system_u:object_r:file_t", SECCLASS_LNK_FILE, AVTAB_TRANSITION, nullptr, "system_u:object_r:user_t"},
        {staff, "system_u:object_r:tmp_t", SECCLASS_FILE, AVTAB_MEMBER, nullptr, "system_u:object_r:member_t"},
        {staff, "system_u:object_r:file_t", SECCLASS_FILE, AVTAB_CHANGE, nullptr, "staff_u:object_r:changed_t"},
    };
    for (auto &c : cases) {
        u32 out = 0;
        int rc = security_compute_sid(sid_of(c.s), sid_of(c.t), c.tclass, c.kind, c.name, &out, true);
        ASSERT_EQ(rc, 0) << c.s << " " << c.t << " " << c.tclass;
        EXPECT_EQ(context_of(out), c.want) << c.s << " " << c.t << " " << c.tclass;
    }
    // The public entry points: kernel class with a name, policy class values.
    struct qstr name = QSTR_INIT("notes.txt", 9);
    u32 out;
    ASSERT_EQ(security_transition_sid(sid_of(user), sid_of("system_u:object_r:tmp_t"), SECCLASS_FILE, &name, &out), 0);
    EXPECT_EQ(context_of(out), "system_u:object_r:notes_t");
    ASSERT_EQ(security_member_sid(sid_of(staff), sid_of("system_u:object_r:tmp_t"), unmap_class(SECCLASS_FILE), &out),
              0);
    EXPECT_EQ(context_of(out), "system_u:object_r:member_t");
    ASSERT_EQ(security_change_sid(sid_of(staff), sid_of("system_u:object_r:file_t"), unmap_class(SECCLASS_FILE), &out),
              0);
    EXPECT_EQ(context_of(out), "staff_u:object_r:changed_t");
    ASSERT_EQ(security_transition_sid_user(sid_of(user), sid_of("system_u:object_r:tmp_t"), unmap_class(SECCLASS_FILE),
                                           "notes.txt", &out),
              0);
    EXPECT_EQ(context_of(out), "system_u:object_r:notes_t");
}

TEST_F(Server, InvalidComputedContext)
{
    // user_t -> other_t by type rule keeps system_r, which lacks other_t.
    u32 user = sid_of("system_u:system_r:user_t"), exec = sid_of("system_u:object_r:bad_exec_t"), out = 0;
    EXPECT_EQ(security_transition_sid(user, exec, SECCLASS_PROCESS, nullptr, &out), -EACCES);
    const char *rec = "security_compute_sid:  invalid context system_u:system_r:other_t for "
                      "scontext=system_u:system_r:user_t tcontext=system_u:object_r:bad_exec_t tclass=process";
    EXPECT_TRUE(logged_record(AUDIT_REC_SETOVIX_ERR, rec));
    g_records.clear();
    setovix_enforcing = 0;
    ASSERT_EQ(security_transition_sid(user, exec, SECCLASS_PROCESS, nullptr, &out), 0);
    EXPECT_EQ(context_of(out, true), "system_u:system_r:other_t");
    EXPECT_TRUE(logged_record(AUDIT_REC_SETOVIX_ERR, rec));
    setovix_enforcing = 1;
}

// ---- reloads

TEST_F(Server, ReloadConvertsContexts)
{
    u32 gone = sid_of("system_u:object_r:gone_t");
    u32 user = sid_of("system_u:system_r:user_t");
    u32 seq = latest_granting;
    size_t resets = g_resets.size();
    int bumps = g_route_bumps, inits = g_complete_inits;

    // The same image again: same contexts, a new sequence number, the AVC
    // and the route caches told; file systems are labelled only once.
    ASSERT_EQ(load(compile(policy_text())), 0);
    EXPECT_EQ(latest_granting, seq + 1);
    ASSERT_EQ(g_resets.size(), resets + 1);
    EXPECT_EQ(g_resets.back(), seq + 1);
    EXPECT_EQ(g_route_bumps, bumps + 1);
    EXPECT_EQ(g_complete_inits, inits);
    EXPECT_EQ(context_of(gone), "system_u:object_r:gone_t");

    // A policy without gone_t: its SID keeps its number and its string.
    host_printk_log().clear();
    ASSERT_EQ(load(compile(policy_text(false))), 0);
    EXPECT_TRUE(host_printk_logged("Context system_u:object_r:gone_t became invalid (unmapped)"));
    EXPECT_EQ(context_of(gone), "system_u:object_r:unlabeled_t");
    EXPECT_EQ(context_of(gone, true), "system_u:object_r:gone_t");
    EXPECT_EQ(context_of(user), "system_u:system_r:user_t");
    u32 again;
    EXPECT_EQ(security_context_to_sid("system_u:object_r:gone_t", 24, &again, GFP_KERNEL_CTX), -EINVAL);

    // And back: the same SID is mapped again.
    host_printk_log().clear();
    ASSERT_EQ(load(compile(policy_text())), 0);
    EXPECT_TRUE(host_printk_logged("Context system_u:object_r:gone_t became valid (mapped)"));
    EXPECT_EQ(context_of(gone), "system_u:object_r:gone_t");
    EXPECT_EQ(sid_of("system_u:object_r:gone_t"), gone);
}

TEST_F(Server, HostileImageKeepsPolicy)
{
    std::vector<u8> image = compile(policy_text());
    u32 seq = latest_granting;
    struct av_decision before = decide("system_u:system_r:user_t", "system_u:object_r:file_t", SECCLASS_FILE);
    std::vector<u8> cut(image.begin(), image.begin() + image.size() / 2);
    EXPECT_EQ(load(cut), -EINVAL);
    std::vector<u8> bad = image;
    bad[0] ^= 1; // magic
    EXPECT_EQ(load(bad), -EINVAL);
    EXPECT_EQ(latest_granting, seq);
    struct av_decision after = decide("system_u:system_r:user_t", "system_u:object_r:file_t", SECCLASS_FILE);
    EXPECT_EQ(after.allowed, before.allowed);
    EXPECT_NE(sid_of("system_u:system_r:demo_t"), 0u);
}

// A reload failing at an allocation leaves the old policy in force and
// its SID table open to new contexts, also when the failure comes after
// the table was shut for copying (the last allocations of a reload: the
// copy and the translation of every SID above the initial ones).
TEST_F(Server, FailedReloadKeepsPolicyAndOpenTable)
{
    const std::vector<u8> base = compile(policy_text()), without_gone = compile(policy_text(false));
    u32 gone = sid_of("system_u:object_r:gone_t");
    for (const char *t : {"tmp_t", "user_tmp_t", "notes_t", "member_t", "changed_t"})
        sid_of(std::string("system_u:object_r:") + t);
    u32 unmapped;
    ASSERT_EQ(security_context_to_sid_force("ghost_u:object_r:tmp_t", 22, &unmapped), 0);

    int failures = 0;
    // Reloads with allocation n failing; true when the reload succeeded
    // (the base policy is then loaded again).
    auto reload_failing_at = [&](int n) {
        u32 seq = latest_granting;
        host_fail_allocs_after(n);
        int rc = load(without_gone);
        host_fail_allocs_after(-1);
        if (!rc) {
            EXPECT_EQ(context_of(gone), "system_u:object_r:unlabeled_t");
            EXPECT_EQ(load(base), 0);
            return true;
        }
        failures++;
        EXPECT_TRUE(rc == -ENOMEM || rc == -EINVAL) << "allocation " << n << ": " << rc;
        EXPECT_EQ(latest_granting, seq) << n;
        EXPECT_EQ(context_of(gone), "system_u:object_r:gone_t") << n;
        // A context never seen before still gets a SID.
        std::string fresh = "fresh" + std::to_string(n) + "_u:object_r:tmp_t";
        u32 sid = 0;
        EXPECT_EQ(security_context_to_sid_force(fresh.c_str(), static_cast<u32>(fresh.size()), &sid), 0) << n;
        EXPECT_EQ(context_of(sid, true), fresh);
        return false;
    };
    // The fewest allocations a reload needs, then every failure point
    // before it down to the policy reader's last ones, and a sample of
    // the reader's.
    int lo = 0, hi = 1 << 22;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (reload_failing_at(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    ASSERT_GT(lo, 0);
    for (int k = 1; k <= 300 && k <= lo; k++)
        reload_failing_at(lo - k);
    for (int n = 0; n < lo; n += lo / 40 + 1)
        reload_failing_at(n);
    EXPECT_GT(failures, 300);
    EXPECT_EQ(context_of(unmapped, true), "ghost_u:object_r:tmp_t");
}

// ---- booleans

TEST_F(Server, Booleans)
{
    int n;
    char **names;
    int *values;
    ASSERT_EQ(security_get_bools(&n, &names, &values), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(names[0], "flip");
    EXPECT_EQ(values[0], 0);
    kfree(names[0]);
    kfree(names);
    kfree(values);

    const char *user = "system_u:system_r:user_t";
    const u32 A = perm(SECCLASS_FILE, "append");
    auto append = [&] { return !!(decide(user, "system_u:object_r:tmp_t", SECCLASS_FILE).allowed & A); };
    auto created = [&] {
        u32 out = 0;
        EXPECT_EQ(security_transition_sid(sid_of(user), sid_of("system_u:object_r:file_t"), SECCLASS_FILE, nullptr,
                                          &out),
                  0);
        return context_of(out);
    };
    EXPECT_FALSE(append());
    EXPECT_EQ(created(), "system_u:object_r:file_t");

    u32 seq = latest_granting;
    int two[2] = {1, 1}, one = 1, zero = 0;
    EXPECT_EQ(security_set_bools(2, two), -EFAULT);
    EXPECT_EQ(security_set_bools(0, two), -EFAULT);
    EXPECT_EQ(latest_granting, seq);
    EXPECT_EQ(security_get_bool_value(0), 0);

    ASSERT_EQ(security_set_bools(1, &one), 0);
    EXPECT_EQ(latest_granting, seq + 1);
    EXPECT_EQ(g_resets.back(), seq + 1);
    EXPECT_TRUE(logged_record(AUDIT_REC_MAC_CONFIG_CHANGE, "bool=flip val=1 old_val=0 auid=1000 ses=7"));
    EXPECT_TRUE(append());
    EXPECT_EQ(created(), "system_u:object_r:tmp_t");
    EXPECT_EQ(security_get_bool_value(0), 1);
    EXPECT_EQ(security_get_bool_value(1), -EFAULT);
    EXPECT_EQ(security_get_bool_value(-1), -EFAULT);

    // The same state again: no record, but a new sequence number.
    g_records.clear();
    ASSERT_EQ(security_set_bools(1, &two[0]), 0);
    EXPECT_EQ(latest_granting, seq + 2);
    EXPECT_TRUE(g_records.empty());

    // A reload keeps the state by name.
    ASSERT_EQ(load(compile(policy_text())), 0);
    EXPECT_EQ(security_get_bool_value(0), 1);
    EXPECT_TRUE(append());

    ASSERT_EQ(security_set_bools(1, &zero), 0);
    EXPECT_FALSE(append());
    EXPECT_EQ(created(), "system_u:object_r:file_t");
}

// ---- labelling queries

TEST_F(Server, LabellingQueries)
{
    auto name = [](u32 sid) { return context_of(sid); };
    const std::string port = name(SECINITSID_PORT), netif = name(SECINITSID_NETIF), node = name(SECINITSID_NODE);
    struct {
        u8 proto;
        u16 port;
        std::string want;
    } ports[] = {
        {6, 80, "system_u:object_r:low_port_t"}, // the earlier entry wins
        {6, 1, "system_u:object_r:low_port_t"},
        {6, 1023, "system_u:object_r:low_port_t"},
        {6, 1024, port},
        {17, 80, port},
    };
    for (auto &c : ports) {
        u32 sid;
        ASSERT_EQ(security_port_sid(c.proto, c.port, &sid), 0);
        EXPECT_EQ(name(sid), c.want) << int(c.proto) << "/" << c.port;
    }
    u32 sid;
    ASSERT_EQ(security_netif_sid("lo", &sid), 0);
    EXPECT_EQ(name(sid), "system_u:object_r:lo_if_t");
    ASSERT_EQ(security_netif_sid("eth0", &sid), 0);
    EXPECT_EQ(sid, SECINITSID_NETIF);
    EXPECT_EQ(name(sid), netif);

    const u8 v4lo[4] = {127, 0, 0, 5}, v4other[4] = {10, 0, 0, 1};
    u8 v6lo[16] = {}, v6other[16] = {};
    v6lo[15] = 1;
    v6other[15] = 2;
    struct {
        u16 domain;
        const void *addr;
        u32 len;
        int rc;
        std::string want;
    } nodes[] = {
        {2, v4lo, 4, 0, "system_u:object_r:lo_node_t"},
        {2, v4other, 4, 0, node},
        {2, v6lo, 16, -EINVAL, ""},
        {10, v6lo, 16, 0, "system_u:object_r:node6_t"},
        {10, v6other, 16, 0, node},
        {10, v4lo, 4, -EINVAL, ""},
        {7, v4lo, 4, 0, node},
    };
    for (auto &c : nodes) {
        u32 s = 0;
        ASSERT_EQ(security_node_sid(c.domain, c.addr, c.len, &s), c.rc) << c.domain << "/" << c.len;
        if (!c.rc)
            EXPECT_EQ(name(s), c.want) << c.domain;
    }

    struct {
        const char *fs, *path;
        u16 tclass;
        int rc;
        const char *want;
    } genfs[] = {
        {"proc", "/", SECCLASS_FILE, 0, "system_u:object_r:proc_t"},
        {"proc", "/self/status", SECCLASS_FILE, 0, "system_u:object_r:proc_t"},
        {"proc", "//net/dev", SECCLASS_FILE, 0, "system_u:object_r:proc_net_t"},
        {"proc", "/network", SECCLASS_FILE, 0, "system_u:object_r:proc_net_t"}, // a plain prefix
        {"proc", "/sys", SECCLASS_DIR, 0, "system_u:object_r:proc_sys_dir_t"},
        {"proc", "/sys", SECCLASS_FILE, 0, "system_u:object_r:proc_t"},
        {"sysfs", "/", SECCLASS_DIR, -ENOENT, nullptr},
        {"aaa", "/", SECCLASS_DIR, -ENOENT, nullptr},
        {"zzz", "/", SECCLASS_DIR, -ENOENT, nullptr},
    };
    for (auto &c : genfs) {
        u32 s = 0;
        ASSERT_EQ(security_genfs_sid(c.fs, c.path, c.tclass, &s), c.rc) << c.fs << c.path;
        if (c.want)
            EXPECT_EQ(name(s), c.want) << c.fs << c.path;
        else
            EXPECT_EQ(s, SECINITSID_UNLABELED);
    }

    struct {
        const char *fs;
        u16 behavior;
        const char *want;
    } fs_use[] = {
        {"ext2", SECURITY_FS_USE_XATTR, "system_u:object_r:fs_t"},
        {"tmpfs", SECURITY_FS_USE_TRANS, "system_u:object_r:tmp_t"},
        {"proc", SECURITY_FS_USE_GENFS, "system_u:object_r:proc_t"},
        {"nofs", SECURITY_FS_USE_NONE, nullptr},
    };
    for (auto &c : fs_use) {
        u16 behavior = 0;
        u32 s = 0;
        ASSERT_EQ(security_fs_use_type(c.fs, &behavior, &s), 0) << c.fs;
        EXPECT_EQ(behavior, c.behavior) << c.fs;
        if (c.want)
            EXPECT_EQ(name(s), c.want) << c.fs;
    }
}

TEST_F(Server, ReachableUserContexts)
{
    u32 *sids = nullptr, nel = 0;
    u32 from = sid_of("system_u:system_r:user_t");
    ASSERT_EQ(security_get_user_sids(from, "system_u", &sids, &nel), 0);
    std::vector<std::string> got;
    for (u32 i = 0; i < nel; i++)
        got.push_back(context_of(sids[i]));
    kfree(sids);
    // The process transitions user_t may make, roles first (other_r lacks
    // a role allow; other_t is not a system_r type).
    std::vector<std::string> want = {"system_u:system_r:user_t", "system_u:system_r:demo_t", "system_u:demo_r:demo_t"};
    EXPECT_EQ(got, want);
    ASSERT_EQ(security_get_user_sids(from, "many_u", &sids, &nel), 0);
    ASSERT_EQ(nel, 30u);
    for (u32 i = 0; i < nel; i++)
        EXPECT_EQ(context_of(sids[i]), "many_u:many_r:many" + std::to_string(i) + "_t");
    kfree(sids);
    EXPECT_EQ(security_get_user_sids(from, "nobody_u", &sids, &nel), -EINVAL);

    char **names;
    int n;
    ASSERT_EQ(security_get_classes(&names, &n), 0);
    ASSERT_GE(n, SECCLASS_NCLASSES);
    EXPECT_STREQ(names[unmap_class(SECCLASS_FILE) - 1], "file");
    for (int i = 0; i < n; i++)
        kfree(names[i]);
    kfree(names);
    ASSERT_EQ(security_get_permissions("dir", &names, &n), 0);
    int found = 0;
    for (int i = 0; i < n; i++) {
        if (names[i] && (!strcmp(names[i], "read") || !strcmp(names[i], "search")))
            found++;
        kfree(names[i]);
    }
    kfree(names);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(security_get_permissions("nosuch", &names, &n), -EINVAL);
}

// ---- audit rules

TEST_F(Server, AuditRules)
{
    u32 user = sid_of("system_u:system_r:user_t"), kernel = sid_of("system_u:system_r:kernel_t"),
        staff = sid_of("staff_u:system_r:user_t");
    struct {
        u32 field, op;
        const char *text;
        int rc;
        int match_user, match_kernel, match_staff;
    } cases[] = {
        {15, Audit_equal, "user_t", 0, 1, 0, 1},
        {15, Audit_not_equal, "user_t", 0, 0, 1, 0},
        {21, Audit_equal, "kernel_t", 0, 0, 1, 0},
        {13, Audit_equal, "staff_u", 0, 0, 0, 1},
        {14, Audit_equal, "system_r", 0, 1, 1, 1},
        {15, Audit_lt, "user_t", -EINVAL, 0, 0, 0},
        {15, Audit_equal, "nobody_t", -EINVAL, 0, 0, 0},
        {18, Audit_equal, "user_t", -EINVAL, 0, 0, 0},
        {16, Audit_equal, "s0-s1", -EINVAL, 0, 0, 0}, // a range, never a level
        {16, Audit_equal, "s0", -EINVAL, 0, 0, 0},    // no MLS in this policy
    };
    std::vector<void *> rules;
    for (auto &c : cases) {
        std::string text = c.text;
        void *rule = reinterpret_cast<void *>(1);
        ASSERT_EQ(setovix_audit_rule_init(c.field, c.op, text.data(), &rule), c.rc) << c.field << c.text;
        if (c.rc) {
            EXPECT_EQ(rule, nullptr);
            continue;
        }
        EXPECT_EQ(setovix_audit_rule_match(user, c.field, c.op, rule, nullptr), c.match_user) << c.text;
        EXPECT_EQ(setovix_audit_rule_match(kernel, c.field, c.op, rule, nullptr), c.match_kernel) << c.text;
        EXPECT_EQ(setovix_audit_rule_match(staff, c.field, c.op, rule, nullptr), c.match_staff) << c.text;
        rules.push_back(rule);
    }
    EXPECT_EQ(setovix_audit_rule_match(user, 15, Audit_equal, nullptr, nullptr), -ENOENT);

    // Rules built before a reload are stale until rebuilt.
    ASSERT_EQ(load(compile(policy_text())), 0);
    for (void *rule : rules) {
        EXPECT_EQ(setovix_audit_rule_match(user, 15, Audit_equal, rule, nullptr), -ESTALE);
        setovix_audit_rule_free(rule);
    }
    setovix_audit_rule_free(nullptr);

    struct {
        std::vector<u32> types;
        int known;
    } known[] = {{{2, 15}, 1}, {{2, 18}, 0}, {{23}, 1}, {{12, 24}, 0}, {{13}, 1}, {{}, 0}};
    for (auto &k : known) {
        std::vector<audit_field> fields(k.types.size());
        for (size_t i = 0; i < k.types.size(); i++)
            fields[i].type = k.types[i];
        audit_krule krule = {};
        krule.fields = fields.data();
        krule.field_count = static_cast<u32>(fields.size());
        EXPECT_EQ(setovix_audit_rule_known(&krule), k.known);
    }
}

// ---- classes the policy lacks

const char *kSmall = R"(
version 29;
classmap off;
unknown @U@;
class process { fork transition sigchld };
class file { read write };
type kernel_t;
type file_t;
type unlabeled_t;
role system_r types kernel_t;
user system_u roles { system_r object_r };
allow kernel_t file_t : file { read write };
allow kernel_t self : process { fork transition };
@SIDS@
)";

std::string small_policy(const char *unknown)
{
    std::string s = kSmall;
    s.replace(s.find("@U@"), 3, unknown);
    s.replace(s.find("@SIDS@"), 6, kSids);
    return s;
}

TEST_F(Server, UnknownClassesAndPermissions)
{
    u32 seq = latest_granting;
    host_printk_log().clear();
    EXPECT_EQ(load(compile(small_policy("reject"))), -EINVAL);
    EXPECT_TRUE(host_printk_logged("SETovix:  Class security not defined in policy."));
    EXPECT_EQ(latest_granting, seq);

    const u32 R = perm(SECCLASS_FILE, "read"), G = perm(SECCLASS_FILE, "getattr"),
              K = perm(SECCLASS_PROCESS, "sigkill");
    const u32 file_all = (1u << 22) - 1; // the kernel's 22 file permissions
    struct {
        const char *unknown;
        u32 file_allowed, process_sigkill, socket_allowed;
    } cases[] = {
        {"allow", file_all, K, 0xffffffff},
        {"deny", R | perm(SECCLASS_FILE, "write"), 0, 0},
    };
    for (auto &c : cases) {
        host_printk_log().clear();
        ASSERT_EQ(load(compile(small_policy(c.unknown))), 0) << c.unknown;
        EXPECT_TRUE(host_printk_logged(std::string("SETovix: the above unknown classes and permissions will be ") +
                                       (c.unknown[0] == 'a' ? "allowed" : "denied")));
        EXPECT_TRUE(host_printk_logged("SETovix:  Permission getattr in class file not defined in policy."));
        EXPECT_EQ(security_get_allow_unknown(), c.unknown[0] == 'a');
        const char *k = "system_u:system_r:kernel_t", *f = "system_u:object_r:file_t";
        struct av_decision avd = decide(k, f, SECCLASS_FILE);
        EXPECT_EQ(avd.allowed, c.file_allowed) << c.unknown;
        // A denied permission the policy lacks is audited only when denied.
        EXPECT_EQ(!!(avd.auditdeny & G), c.unknown[0] == 'd') << c.unknown;
        EXPECT_EQ(decide(k, k, SECCLASS_PROCESS).allowed & K, c.process_sigkill) << c.unknown;
        EXPECT_EQ(decide(k, k, SECCLASS_TCP_SOCKET).allowed, c.socket_allowed) << c.unknown;
    }
}

// ---- multi-level security

const char *kMls = R"(
version 29;
mls on;
sensitivity s0;
sensitivity s1;
category c0;
category c1;
category c2;
category c3;
level s0 : c0.c3;
level s1 : c0.c3;
type kernel_t;
type user_t;
type demo_t;
type file_t;
type tmp_t;
type exec_t;
type unlabeled_t;
role system_r types { kernel_t user_t demo_t };
user system_u roles { system_r object_r } level s0 range s0-s1:c0.c3;
allow user_t file_t : file { read write };
allow user_t file_t : dir { read };
mlsconstrain file read (l1 dom l2);
type_transition user_t exec_t : process demo_t;
type_transition user_t tmp_t : process demo_t;
range_transition user_t exec_t s1:c0;
default_range dir target low;
sid kernel system_u:system_r:kernel_t:s0-s1:c0.c3;
sid security system_u:object_r:file_t:s0;
sid unlabeled system_u:object_r:unlabeled_t:s0;
sid file system_u:object_r:file_t:s0;
sid any_socket system_u:system_r:kernel_t:s0;
sid devnull system_u:object_r:file_t:s0;
)";

TEST_F(Server, MultiLevel)
{
    u32 kept = sid_of("system_u:system_r:user_t");
    host_printk_log().clear();
    ASSERT_EQ(load(compile(kMls)), 0);
    EXPECT_TRUE(host_printk_logged("SETovix: Enabling MLS support..."));
    // A context of the old policy gets the unlabeled range.
    EXPECT_EQ(context_of(kept), "system_u:system_r:user_t:s0");
    EXPECT_EQ(security_mls_enabled(), 1);

    const char *u = "system_u:system_r:user_t";
    struct {
        std::string text;
        int rc;
        const char *printed;
    } strings[] = {
        {std::string(u) + ":s0-s1:c0.c3", 0, "system_u:system_r:user_t:s0-s1:c0.c3"},
        {std::string(u) + ":s0-s1:c0,c1,c2,c3", 0, "system_u:system_r:user_t:s0-s1:c0.c3"},
        {std::string(u) + ":s0:c0,c1", 0, "system_u:system_r:user_t:s0:c0,c1"},
        {std::string(u) + ":s0-s0", 0, "system_u:system_r:user_t:s0"},
        {std::string(u) + ":s1-s0", -EINVAL, nullptr}, // high below low
        {std::string(u) + ":s0:c3.c1", -EINVAL, nullptr},
        {u, -EINVAL, nullptr}, // no range and no default
    };
    for (auto &c : strings) {
        u32 sid = 0;
        ASSERT_EQ(security_context_to_sid(c.text.c_str(), static_cast<u32>(c.text.size()), &sid, GFP_KERNEL_CTX), c.rc)
            << c.text;
        if (c.printed)
            EXPECT_EQ(context_of(sid), c.printed);
    }
    u32 sid;
    ASSERT_EQ(security_context_to_sid_default(u, static_cast<u32>(strlen(u)), &sid, SECINITSID_KERNEL,
                                              GFP_KERNEL_CTX),
              0);
    EXPECT_EQ(context_of(sid), "system_u:system_r:user_t:s0-s1:c0.c3");

    // Decisions under an MLS constraint.
    const u32 R = perm(SECCLASS_FILE, "read"), W = perm(SECCLASS_FILE, "write");
    EXPECT_EQ(decide("system_u:system_r:user_t:s1:c0", "system_u:object_r:file_t:s0", SECCLASS_FILE).allowed, R | W);
    EXPECT_EQ(decide("system_u:system_r:user_t:s0", "system_u:object_r:file_t:s1", SECCLASS_FILE).allowed, W);

    // Ranges of new SIDs.
    const std::string full = std::string(u) + ":s0-s1:c0.c3";
    struct {
        const char *target;
        u16 tclass;
        const char *want;
    } news[] = {
        {"system_u:object_r:exec_t:s0", SECCLASS_PROCESS, "system_u:system_r:demo_t:s1:c0"},      // range rule
        {"system_u:object_r:tmp_t:s0", SECCLASS_PROCESS, "system_u:system_r:demo_t:s0-s1:c0.c3"}, // keeps it
        {"system_u:object_r:file_t:s1:c1", SECCLASS_FILE, "system_u:object_r:file_t:s0"},         // source low
        {"system_u:object_r:file_t:s1:c1", SECCLASS_DIR, "system_u:object_r:file_t:s1:c1"},       // target low
    };
    for (auto &c : news) {
        u32 out = 0;
        ASSERT_EQ(security_transition_sid(sid_of(full), sid_of(c.target), c.tclass, nullptr, &out), 0) << c.target;
        EXPECT_EQ(context_of(out), c.want) << c.target;
    }

    u32 copied;
    ASSERT_EQ(security_sid_mls_copy(sid_of(std::string(u) + ":s0"), sid_of("system_u:object_r:file_t:s1:c2"), &copied),
              0);
    EXPECT_EQ(context_of(copied), "system_u:system_r:user_t:s1:c2");

    u32 a = sid_of(std::string(u) + ":s0"), b = sid_of("system_u:system_r:kernel_t:s0"),
        c = sid_of(std::string(u) + ":s1"), peer;
    struct {
        u32 nlbl, type, xfrm;
        int rc;
        u32 want;
    } peers[] = {
        {a, 1, 0, 0, a}, {0, 1, b, 0, b}, {a, 5, b, 0, b}, {a, 1, b, 0, b}, {a, 1, c, -EACCES, 0},
    };
    for (auto &p : peers) {
        ASSERT_EQ(security_net_peersid_resolve(p.nlbl, p.type, p.xfrm, &peer), p.rc);
        EXPECT_EQ(peer, p.want);
    }

    // Level fields of audit rules.
    struct {
        u32 field, op;
        const char *level;
        int low_s0, low_s1;
    } levels[] = {
        {16, Audit_equal, "s0", 1, 0},
        {16, Audit_le, "s1", 1, 1},
        {16, Audit_lt, "s1", 1, 0},
        {16, Audit_ge, "s1", 0, 1},
        {16, Audit_gt, "s0", 0, 1},
        {17, Audit_equal, "s0", 1, 0},
    };
    for (auto &l : levels) {
        std::string text = l.level;
        void *rule;
        ASSERT_EQ(setovix_audit_rule_init(l.field, l.op, text.data(), &rule), 0) << l.level;
        EXPECT_EQ(setovix_audit_rule_match(a, l.field, l.op, rule, nullptr), l.low_s0) << l.op << l.level;
        EXPECT_EQ(setovix_audit_rule_match(c, l.field, l.op, rule, nullptr), l.low_s1) << l.op << l.level;
        setovix_audit_rule_free(rule);
    }

    // Back to a policy without MLS: ranges are dropped.
    host_printk_log().clear();
    ASSERT_EQ(load(compile(policy_text())), 0);
    EXPECT_TRUE(host_printk_logged("SETovix: Disabling MLS support..."));
    EXPECT_EQ(context_of(c), "system_u:system_r:user_t");
}

} // namespace
