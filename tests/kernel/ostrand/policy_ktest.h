// Helpers of the policy tree's kernel suites: a small encoder of the
// policy stream's elements (one unit, header and profile record, per
// profile), loads and removals as securityfs hands them over, and the
// count of freed profile records.
#pragma once

#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/string.h>

#include "../../../security/ostrand/include/ostrand.h"
#include "../../../security/ostrand/include/policy.h"

// Internal linkage: a shared inline copy would carry lock-prefix records
// (.smp_locks) that point into the copy the linker discards.
namespace ostrand_policy_ktest {
namespace {

// ------------------------------------------------------------ streams

enum : u8 { T_U32 = 2, T_NAME = 4, T_STRING = 5, T_STRUCT = 7, T_STRUCTEND = 8 };

struct prof_def {
    const char *hname;
    u32 mode;    // 0 enforce, 1 complain, 2 kill, 3 unconfined
    bool hat;
    const char *rename;
};

// One policy stream: a unit (header and profile record) per profile.
class stream {
public:
    explicit stream(const char *ns, std::initializer_list<prof_def> profiles)
    {
        for (const prof_def &p : profiles)
            unit(ns, p);
    }
    void *data() { return buf_; }
    size_t size() const { return len_; }
    bool ok() const { return !overflow_; }

private:
    void byte(u8 b)
    {
        if (len_ < sizeof(buf_))
            buf_[len_++] = b;
        else
            overflow_ = true;
    }
    void u16le(u16 v)
    {
        byte(static_cast<u8>(v));
        byte(static_cast<u8>(v >> 8));
    }
    void u32le(u32 v)
    {
        for (int i = 0; i < 4; i++)
            byte(static_cast<u8>(v >> (8 * i)));
    }
    void name(const char *n)
    {
        byte(T_NAME);
        u16le(static_cast<u16>(strlen(n) + 1));
        for (const char *c = n; *c; c++)
            byte(static_cast<u8>(*c));
        byte(0);
    }
    void u32_el(const char *n, u32 v)
    {
        if (n)
            name(n);
        byte(T_U32);
        u32le(v);
    }
    void string_el(const char *n, const char *s)
    {
        if (n)
            name(n);
        byte(T_STRING);
        u16le(static_cast<u16>(strlen(s) + 1));
        for (const char *c = s; *c; c++)
            byte(static_cast<u8>(*c));
        byte(0);
    }
    void unit(const char *ns, const prof_def &p)
    {
        u32_el("version", 5);
        if (ns)
            string_el("namespace", ns);
        name("profile");
        byte(T_STRUCT);
        string_el(nullptr, p.hname);
        if (p.rename)
            string_el("rename", p.rename);
        name("flags");
        byte(T_STRUCT);
        u32_el(nullptr, p.hat ? 1 : 0);
        u32_el(nullptr, p.mode);
        u32_el(nullptr, 0);
        byte(T_STRUCTEND);
        for (int i = 0; i < 4; i++)
            u32_el(nullptr, 0);
        byte(T_STRUCTEND);
    }

    u8 buf_[512] = {};
    size_t len_ = 0;
    bool overflow_ = false;
};

inline ssize_t load(stream &s, bool noreplace) { return ozr_replace_profiles(s.data(), s.size(), noreplace); }

// ".remove" hands over a NUL-terminated copy of what was written.
inline ssize_t remove_text(const char *text)
{
    char buf[128];
    size_t n = strlen(text);
    if (n >= sizeof(buf))
        return -E2BIG;
    memcpy(buf, text, n + 1);
    return ozr_remove_profiles(buf, n);
}

// A removal answers with the length of its text.
inline bool removed(const char *text) { return remove_text(text) == static_cast<ssize_t>(strlen(text)); }

// Frees wait for a grace period, and a freed record's puts queue the next
// ones (a credential's its profile, a profile's its parent and namespace):
// each barrier lets one more level go.  Cases settle before they take the
// count, so that what earlier work released is not counted as theirs, and
// again before they read it.
inline void settle()
{
    for (int i = 0; i < 8; i++)
        rcu_barrier();
}

inline int freed() { return atomic_read(&ozr_profiles_freed); }

struct ns_ref {
    struct ozr_namespace *ns;
    explicit ns_ref(const char *name) : ns(ozr_find_namespace(root_ns, name)) {}
    ~ns_ref() { ozr_put_namespace(ns); }
};

struct prof_ref {
    struct ozr_profile *p;
    prof_ref(struct ozr_namespace *ns, const char *hname) : p(ns ? ozr_lookup_profile(ns, hname) : nullptr) {}
    ~prof_ref() { ozr_put_profile(p); }
    prof_ref(const prof_ref &) = delete;
};

inline int count_children(struct ozr_profile *p)
{
    int n = 0;
    struct list_head *pos;
    list_for_each(pos, &p->base.profiles)
        n++;
    return n;
}

inline struct ozr_profile *successor(struct ozr_profile *p) { return p->replacedby->profile; }

} // namespace
} // namespace ostrand_policy_ktest
