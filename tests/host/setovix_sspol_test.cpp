// The SETovix policy reader and writer on the host.
//
// Images come from the project's policy compiler (a policy using every
// construct of each version, and the shipped policy) and from a small
// builder below that lays out every section the format has, for any
// version 15-29 with MLS on or off, and records where each interesting
// field sits so a case can corrupt exactly that field.
// Loads of every version are written back and must reproduce themselves
// byte for byte; hostile images (every truncation, bad headers, huge
// counts, indices out of range) must be refused with the reader's error
// and message, leaving nothing allocated (LeakSanitizer checks at the end
// of each test) and never touching memory outside the image
// (AddressSanitizer).
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_support.h"
#include "polc.h"

#include "../../security/setovix/ss/policydb.h"
#include "../../security/setovix/ss/sidtab.h"

namespace {

// ---- The image builder

struct build_opts {
    u32 version = POLICYDB_VERSION_MAX;
    bool mls = false;
    bool object_r = true;        // the image carries a record for "object_r"
    bool unknown_common = false; // class "file" names a common nobody declared
    bool dup_genfs = false;      // "proc" appears twice
    bool dup_filename = false;   // a second filename transition with the first's key
    bool dup_isid = false;       // both initial SIDs are number 1
    int type_chain = 0;          // types t5.. bounded one by another below user_t
    bool dup_genfs_entry = false; // "proc" has "/" for all classes and "/" for class 2
    int operands = 0;            // process's constraint: this many operands joined by "and"
};

class image {
public:
    std::vector<uint8_t> b;
    std::map<std::string, size_t> at;

    void w32(u32 v) { b.insert(b.end(), {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}); }
    void w32(const std::string &label, u32 v)
    {
        at[label] = b.size();
        w32(v);
    }
    void w16(u16 v) { b.insert(b.end(), {u8(v), u8(v >> 8)}); }
    void w16(const std::string &label, u16 v)
    {
        at[label] = b.size();
        w16(v);
    }
    void w64(u64 v)
    {
        w32(u32(v));
        w32(u32(v >> 32));
    }
    void raw(const std::string &s, const std::string &label = "")
    {
        if (!label.empty())
            at[label] = b.size();
        b.insert(b.end(), s.begin(), s.end());
    }
    // A bitmap in the image's 64-bit units.
    void ebitmap(std::initializer_list<u32> bits, const std::string &label = "")
    {
        std::map<u32, u64> units;
        for (u32 bit : bits)
            units[bit / 64 * 64] |= u64(1) << (bit % 64);
        w32(64);
        w32(units.empty() ? 0 : units.rbegin()->first + 64);
        if (label.empty())
            w32(u32(units.size()));
        else
            w32(label + ".count", u32(units.size()));
        bool first = true;
        for (auto [start, map] : units) {
            if (first && !label.empty()) {
                w32(label + ".start", start);
                at[label + ".map"] = b.size();
            } else {
                w32(start);
            }
            w64(map);
            first = false;
        }
    }
};

class builder {
public:
    explicit builder(const build_opts &o) : o_(o), v_(o.version) {}

    image build()
    {
        header();
        symtabs();
        rules();
        objects();
        return img_;
    }

private:
    build_opts o_;
    u32 v_;
    image img_;

    u32 ntypes() const { return 4 + u32(o_.type_chain); }

    void level(u32 sens, std::initializer_list<u32> cats)
    {
        img_.w32(sens);
        img_.ebitmap(cats);
    }
    // Low s0, high s1:c0,c1 (MLS), or a single empty level.
    void full_range(const std::string &label = "")
    {
        if (!o_.mls) {
            img_.w32(1);
            img_.w32(0);
            img_.ebitmap({});
            return;
        }
        if (label.empty())
            img_.w32(2);
        else
            img_.w32(label + ".count", 2);
        img_.w32(1);
        img_.w32(2);
        img_.ebitmap({});
        img_.ebitmap({0, 1}, label.empty() ? "" : label + ".high");
    }
    void low_range()
    {
        img_.w32(1);
        img_.w32(o_.mls ? 1 : 0);
        img_.ebitmap({});
    }
    // system_u:system_r:kernel_t with the full range.
    void kernel_context(const std::string &label = "")
    {
        if (label.empty()) {
            img_.w32(1);
            img_.w32(2);
            img_.w32(1);
        } else {
            img_.w32(label + ".user", 1);
            img_.w32(label + ".role", 2);
            img_.w32(label + ".type", 1);
        }
        if (v_ >= POLICYDB_VERSION_MLS)
            full_range(label);
    }
    // system_u:object_r:file_t at the low level.
    void file_context()
    {
        img_.w32(1);
        img_.w32(1);
        img_.w32(2);
        if (v_ >= POLICYDB_VERSION_MLS)
            low_range();
    }
    void name(const std::string &s, const std::string &label = "") { img_.raw(s, label); }

    void header()
    {
        img_.w32("hdr.magic", POLICYDB_MAGIC);
        img_.w32("hdr.strlen", 8);
        img_.raw("SE Tovix", "hdr.string");
        img_.w32("hdr.version", v_);
        img_.w32("hdr.config", (o_.mls ? POLICYDB_CONFIG_MLS : 0) | ALLOW_UNKNOWN);
        const policydb_compat_info *info = policydb_lookup_compat(v_);
        img_.w32("hdr.symnum", info ? info->sym_num : 8);
        img_.w32("hdr.oconnum", info ? info->ocon_num : 7);
        if (v_ >= POLICYDB_VERSION_POLCAP)
            img_.ebitmap({0, 3});
        if (v_ >= POLICYDB_VERSION_PERMISSIVE)
            img_.ebitmap({4}, "permissive");
    }

    void table(const std::string &t, u32 nprim, u32 nel)
    {
        img_.w32("sym." + t + ".nprim", nprim);
        img_.w32("sym." + t + ".nel", nel);
    }
    void perm(const std::string &n, u32 value)
    {
        img_.w32(u32(n.size()));
        img_.w32("perm." + n + ".value", value);
        name(n, "name." + n);
    }
    // user EQ, role DOM, and, target type in {file_t}, or.
    void constraint(bool validatetrans)
    {
        if (!validatetrans && o_.operands) {
            img_.w32(1);
            img_.w32(u32(2 * o_.operands - 1));
            for (int k = 0; k < o_.operands; k++) {
                img_.w32(CEXPR_ATTR);
                img_.w32(CEXPR_TYPE);
                img_.w32(CEXPR_EQ);
            }
            for (int k = 1; k < o_.operands; k++) {
                img_.w32(CEXPR_AND);
                img_.w32(0);
                img_.w32(0);
            }
            return;
        }
        if (validatetrans) {
            img_.w32(0);
            img_.w32(1);
            img_.w32(CEXPR_NAMES);
            img_.w32(CEXPR_USER | CEXPR_XTARGET);
            img_.w32(CEXPR_EQ);
            img_.ebitmap({0});
            if (v_ >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
                img_.ebitmap({0});
                img_.ebitmap({});
                img_.w32(0);
            }
            return;
        }
        img_.w32(1);
        img_.w32("cons.nexpr", 5);
        img_.w32("cons.first", CEXPR_ATTR);
        img_.w32(CEXPR_USER);
        img_.w32(CEXPR_EQ);
        img_.w32(CEXPR_ATTR);
        img_.w32(CEXPR_ROLE);
        img_.w32(CEXPR_DOM);
        img_.w32(CEXPR_AND);
        img_.w32(0);
        img_.w32(0);
        img_.w32(CEXPR_NAMES);
        img_.w32("cons.names.attr", CEXPR_TYPE | CEXPR_TARGET);
        img_.w32(CEXPR_EQ);
        img_.ebitmap({1});
        if (v_ >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
            img_.ebitmap({1}, "typeset");
            img_.ebitmap({});
            img_.w32(0);
        }
        img_.w32(CEXPR_OR);
        img_.w32(0);
        img_.w32(0);
    }
    void class_defaults(u32 user, u32 role, u32 range, u32 type)
    {
        if (v_ >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
            img_.w32(user);
            img_.w32(role);
            img_.w32(range);
        }
        if (v_ >= POLICYDB_VERSION_DEFAULT_TYPE)
            img_.w32(type);
    }
    void role(const std::string &n, u32 value, u32 bounds, std::initializer_list<u32> dominates,
              std::initializer_list<u32> types)
    {
        img_.w32(u32(n.size()));
        img_.w32("role." + n + ".value", value);
        if (v_ >= POLICYDB_VERSION_BOUNDARY)
            img_.w32("role." + n + ".bounds", bounds);
        name(n);
        img_.ebitmap(dominates);
        img_.ebitmap(types, "role." + n + ".types");
    }
    void type(const std::string &n, u32 value, bool primary, bool attribute, u32 bounds)
    {
        img_.w32("type." + n + ".len", u32(n.size()));
        img_.w32("type." + n + ".value", value);
        if (v_ >= POLICYDB_VERSION_BOUNDARY) {
            img_.w32((primary ? TYPEDATUM_PROPERTY_PRIMARY : 0) | (attribute ? TYPEDATUM_PROPERTY_ATTRIBUTE : 0));
            img_.w32("type." + n + ".bounds", bounds);
        } else {
            img_.w32(primary ? 1 : 0);
        }
        name(n);
    }
    void user(const std::string &n, u32 value, u32 bounds, std::initializer_list<u32> roles, bool full)
    {
        img_.w32(u32(n.size()));
        img_.w32("user." + n + ".value", value);
        if (v_ >= POLICYDB_VERSION_BOUNDARY)
            img_.w32("user." + n + ".bounds", bounds);
        name(n);
        img_.ebitmap(roles, "user." + n + ".roles");
        if (v_ >= POLICYDB_VERSION_MLS) {
            if (full)
                full_range();
            else
                low_range();
            img_.w32("user." + n + ".dflt", o_.mls ? 1 : 0);
            img_.ebitmap({});
        }
    }

    void symtabs()
    {
        const policydb_compat_info *info = policydb_lookup_compat(v_);
        u32 sym_num = info ? info->sym_num : 8;

        table("commons", 1, 1);
        img_.w32(11);
        img_.w32(1);
        img_.w32(3);
        img_.w32(3);
        name("file_common");
        perm("read", 1);
        perm("write", 2);
        perm("getattr", 3);

        table("classes", 2, 2);
        img_.w32(7);
        img_.w32(0);
        img_.w32("class.process.value", 1);
        img_.w32("class.process.nprim", 3);
        img_.w32(3);
        img_.w32(1);
        name("process", "name.process");
        perm("transition", 1);
        perm("dyntransition", 2);
        perm("signal", 3);
        constraint(false);
        if (v_ >= POLICYDB_VERSION_MLS)
            img_.w32(0);
        class_defaults(1, 2, 3, 1);

        std::string common = o_.unknown_common ? "nocommon" : "file_common";
        img_.w32(4);
        img_.w32(u32(common.size()));
        img_.w32(2);
        img_.w32(4);
        img_.w32(1);
        img_.w32(0);
        name("file");
        name(common);
        perm("execute", 4);
        if (v_ >= POLICYDB_VERSION_MLS) {
            img_.w32(1);
            constraint(true);
        }
        class_defaults(0, 0, 0, 0);

        std::set<u32> all_types;
        table("roles", 3, o_.object_r ? 3 : 2);
        if (o_.object_r)
            role("object_r", 1, 0, {0}, {});
        role("system_r", 2, 0, {1, 2}, {0, 1, 2, 3});
        role("user_r", 3, 2, {2}, {3});

        table("types", ntypes(), ntypes() + 1);
        type("kernel_t", 1, true, false, 0);
        type("file_t", 2, true, false, 0);
        type("domain", 3, true, true, 0);
        type("user_t", 4, true, false, 1);
        type("kern_alias", 1, false, false, 0);
        for (int k = 1; k <= o_.type_chain; k++)
            type("t" + std::to_string(4 + k), 4 + k, true, false, 3 + k);

        table("users", 2, 2);
        user("system_u", 1, 0, {1, 2}, true);
        user("user_u", 2, 1, {2}, false);

        if (sym_num > SYM_BOOLS) {
            table("bools", 1, 1);
            img_.w32(1);
            img_.w32(1);
            img_.w32(7);
            name("allow_x");
        }
        if (sym_num > SYM_LEVELS) {
            if (o_.mls) {
                table("sens", 2, 3);
                for (auto [n, s, alias] : {std::tuple{"s0", 1, 0}, {"s1", 2, 0}, {"low", 1, 1}}) {
                    img_.w32(u32(strlen(n)));
                    img_.w32(u32(alias));
                    name(n);
                    level(u32(s), {0, 1});
                }
                table("cats", 2, 3);
                for (auto [n, val, alias] : {std::tuple{"c0", 1, 0}, {"c1", 2, 0}, {"cat0", 1, 1}}) {
                    img_.w32(u32(strlen(n)));
                    img_.w32("cat." + std::string(n) + ".value", u32(val));
                    img_.w32(u32(alias));
                    name(n, "name." + std::string(n));
                }
            } else {
                table("sens", 0, 0);
                table("cats", 0, 0);
            }
        }
    }

    // One rule of the access vector table in the version's encoding.
    void av_rule(const std::string &label, u16 s, u16 t, u16 c, u16 kind, u32 data)
    {
        if (v_ >= POLICYDB_VERSION_AVTAB) {
            if (label.empty()) {
                img_.w16(s);
                img_.w16(t);
                img_.w16(c);
            } else {
                img_.w16(label + ".stype", s);
                img_.w16(label + ".ttype", t);
                img_.w16(label + ".class", c);
            }
            img_.w16(kind);
            img_.w32(data);
            return;
        }
        u32 mask = kind & ~AVTAB_ENABLED;
        if (kind & AVTAB_ENABLED)
            mask |= 0x80000000u;
        img_.w32(5);
        img_.w32(s);
        img_.w32(t);
        img_.w32(c);
        img_.w32(mask);
        img_.w32(data);
    }

    void rules()
    {
        img_.w32("avtab.nel", 3);
        av_rule("avtab", 1, 2, 2, AVTAB_ALLOWED, 0x3);
        av_rule("", 1, 2, 2, AVTAB_AUDITALLOW, 0x1);
        av_rule("", 1, 2, 1, AVTAB_TRANSITION, 4);

        if (v_ >= POLICYDB_VERSION_BOOL) {
            img_.w32("cond.nel", 1);
            img_.w32(1);
            img_.w32("cond.exprlen", 1);
            img_.w32("cond.exprtype", 1);
            img_.w32("cond.bool", 1);
            img_.w32(1);
            av_rule("", 1, 1, 1, AVTAB_ALLOWED | AVTAB_ENABLED, 0x4);
            img_.w32(1);
            av_rule("", 2, 2, 1, AVTAB_ALLOWED, 0x2);
        }

        img_.w32("roletr.nel", 1);
        img_.w32("roletr.role", 2);
        img_.w32("roletr.type", 2);
        img_.w32("roletr.newrole", 3);
        if (v_ >= POLICYDB_VERSION_ROLETRANS)
            img_.w32("roletr.class", 2);

        img_.w32(1);
        img_.w32("roleallow.role", 2);
        img_.w32("roleallow.newrole", 3);

        if (v_ >= POLICYDB_VERSION_FILENAME_TRANS) {
            img_.w32("fname.nel", o_.dup_filename ? 2 : 1);
            for (int k = 0; k < (o_.dup_filename ? 2 : 1); k++) {
                img_.w32(5);
                name("a.txt");
                img_.w32(1);
                img_.w32(k ? "fname2.ttype" : "fname.ttype", 2);
                img_.w32(2);
                img_.w32(k ? 1 : 4);
            }
        }
    }

    void objects()
    {
        const policydb_compat_info *info = policydb_lookup_compat(v_);
        u32 ocon_num = info ? info->ocon_num : 7;

        img_.w32("isid.nel", 2);
        img_.w32(1);
        kernel_context("isid.ctx");
        img_.w32("isid2.sid", o_.dup_isid ? 1 : 3);
        file_context();

        img_.w32(1);
        img_.w32(4);
        name("ext2");
        file_context();
        file_context();

        img_.w32(1);
        img_.w32(6);
        img_.w32(80);
        img_.w32(80);
        kernel_context();

        img_.w32(1);
        img_.w32(2);
        name("lo");
        kernel_context();
        file_context();

        img_.w32(1);
        img_.w32(0x0100007f);
        img_.w32(0xffffffff);
        kernel_context();

        img_.w32(1);
        img_.w32("fsuse.behavior", SECURITY_FS_USE_XATTR);
        img_.w32(5);
        name("tmpfs");
        file_context();

        if (ocon_num > OCON_NODE6) {
            img_.w32(1);
            for (u32 w : {0u, 0u, 0u, 0x01000000u, ~0u, ~0u, ~0u, ~0u})
                img_.w32(w);
            kernel_context();
        }

        // Out of order on purpose: the reader sorts file systems by name
        // and each one's paths longest first.
        img_.w32(o_.dup_genfs ? 3 : 2);
        img_.w32(5);
        name("sysfs");
        img_.w32(1);
        img_.w32(1);
        name("/");
        img_.w32(0);
        file_context();
        for (int k = 0; k < (o_.dup_genfs ? 2 : 1); k++) {
            img_.w32(4);
            name("proc");
            img_.w32(o_.dup_genfs_entry ? 3 : 2);
            img_.w32(1);
            name("/");
            img_.w32(0);
            file_context();
            img_.w32(4);
            name("/net");
            img_.w32(2);
            file_context();
            if (o_.dup_genfs_entry) {
                img_.w32(1);
                name("/");
                img_.w32(2);
                file_context();
            }
        }

        if (v_ >= POLICYDB_VERSION_MLS) {
            img_.w32(o_.mls ? 1 : 0);
            if (o_.mls) {
                img_.w32("rangetr.stype", 1);
                img_.w32(2);
                if (v_ >= POLICYDB_VERSION_RANGETRANS)
                    img_.w32("rangetr.class", 1);
                full_range("rangetr");
            }
        }

        if (v_ >= POLICYDB_VERSION_AVTAB) {
            for (u32 t = 1; t <= ntypes(); t++) {
                if (t == 1)
                    img_.ebitmap({0, 2}, "attrmap");
                else if (t == 4)
                    img_.ebitmap({2, 3});
                else if (t == 2)
                    img_.ebitmap({});  // its own bit is added by the reader
                else
                    img_.ebitmap({t - 1});
            }
        }
    }
};

std::vector<uint8_t> build(const build_opts &o) { return builder(o).build().b; }

// ---- Compiled images

// A policy using every construct the image holds at `version`, compiled
// by the project's compiler.
std::string full_policy(u32 version, bool mls)
{
    std::string t;
    auto add = [&](u32 since, const std::string &line) {
        if (version >= since)
            t += line + "\n";
    };
    auto ctx = [&](const std::string &c) { return c + (mls ? ":s0" : ""); };
    add(22, "policycap network_peer_controls;");
    add(22, "policycap always_check_network;");
    add(0, "attribute domain;");
    add(0, "attribute file_type;");
    add(0, "type kernel_t attrs domain;");
    add(0, "type init_t attrs domain;");
    add(0, "type user_t attrs domain;");
    add(0, "type file_t alias { plain_t } attrs file_type;");
    add(0, "type tmp_t attrs file_type;");
    add(0, "type user_tmp_t attrs file_type;");
    add(0, "type exec_t attrs file_type;");
    add(0, "typealias file_t other_t;");
    add(23, "permissive user_t;");
    add(24, "bound type user_t by init_t;");
    add(0, "role system_r types { domain };");
    add(0, "role user_r types { user_t };");
    add(0, "role admin_r dominates { system_r } types { init_t };");
    add(24, "bound role user_r by system_r;");
    if (mls) {
        add(0, "sensitivity s0;");
        add(0, "sensitivity s1 alias { secret };");
        add(0, "category c0;");
        add(0, "category c1 alias { finance };");
        add(0, "category c2;");
        add(0, "category c3;");
        add(0, "level s0 : c0.c3;");
        add(0, "level s1 : c0.c3;");
        add(0, "user system_u roles { system_r user_r admin_r object_r } level s0 range s0-s1:c0.c3;");
        add(0, "user user_u roles { user_r object_r } level s0 range s0-s0:c0,c2;");
        add(0, "mlsconstrain file read (l1 dom l2);");
        add(0, "mlsvalidatetrans file (h1 dom h2);");
        add(0, "range_transition init_t exec_t s0-s1:c0;");
        add(21, "range_transition init_t tmp_t : file s0;");
    } else {
        add(0, "user system_u roles { system_r user_r admin_r object_r };");
        add(0, "user user_u roles { user_r object_r };");
    }
    add(24, "bound user user_u by system_u;");
    add(16, "bool allow_tmp false;");
    add(16, "bool secure true;");
    add(0, "allow domain self : process *;");
    add(0, "allow domain file_type : file { read getattr open };");
    add(0, "auditallow init_t exec_t : file execute;");
    add(0, "dontaudit user_t file_t : file write;");
    add(0, "type_transition init_t tmp_t : file user_tmp_t;");
    add(25, "type_transition user_t tmp_t : file user_tmp_t \"notes.txt\";");
    add(25, "type_transition user_t tmp_t : dir user_tmp_t \"cache\";");
    add(0, "type_change user_t tmp_t : file user_tmp_t;");
    add(0, "type_member user_t tmp_t : dir user_tmp_t;");
    add(16, "if (allow_tmp && !secure) { allow user_t tmp_t : file { write }; } else { dontaudit user_t tmp_t : file { write }; }");
    add(0, "role_allow system_r user_r;");
    add(0, "role_transition system_r exec_t user_r;");
    add(26, "role_transition system_r tmp_t : dir user_r;");
    add(0, "constrain { file dir } { create relabelto } (u1 == u2 or t1 == init_t);");
    add(0, "constrain process transition (r1 dom r2 and not t2 == { user_t init_t });");
    add(19, "validatetrans file (u1 == u2 and t3 == init_t);");
    add(27, "default_user { file dir } target;");
    add(27, "default_role process source;");
    if (mls)
        add(27, "default_range file target low-high;");
    add(28, "default_type dir target;");
    add(0, "sid kernel " + ctx("system_u:system_r:kernel_t") + ";");
    add(0, "sid security " + ctx("system_u:object_r:file_t") + ";");
    add(0, "sid unlabeled " + ctx("system_u:object_r:file_t") + ";");
    add(0, "sid file " + ctx("system_u:object_r:file_t") + ";");
    add(0, "sid any_socket " + ctx("system_u:system_r:kernel_t") + ";");
    add(0, "sid devnull " + ctx("system_u:object_r:file_t") + ";");
    add(0, "fs_use xattr ext2 " + ctx("system_u:object_r:file_t") + ";");
    add(0, "fs_use trans tmpfs " + ctx("system_u:object_r:tmp_t") + ";");
    add(0, "fs_use task pipefs " + ctx("system_u:object_r:file_t") + ";");
    add(0, "genfs proc \"/\" " + ctx("system_u:object_r:file_t") + ";");
    add(0, "genfs proc \"/net\" dir " + ctx("system_u:object_r:tmp_t") + ";");
    add(0, "genfs sysfs \"/\" " + ctx("system_u:object_r:file_t") + ";");
    add(0, "filesystem nfs " + ctx("system_u:object_r:file_t") + " " + ctx("system_u:object_r:tmp_t") + ";");
    add(0, "port tcp 80 " + ctx("system_u:object_r:file_t") + ";");
    add(0, "port udp 1000-2000 " + ctx("system_u:object_r:file_t") + ";");
    add(0, "netif lo " + ctx("system_u:object_r:file_t") + " " + ctx("system_u:object_r:tmp_t") + ";");
    add(0, "node \"127.0.0.0/8\" " + ctx("system_u:object_r:file_t") + ";");
    add(17, "node \"::1\" \"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\" " + ctx("system_u:object_r:file_t") + ";");
    return t;
}

std::vector<uint8_t> compile_full(u32 version, bool mls)
{
    setovix_polc::Options opts;
    opts.version = int(version);
    opts.mls = mls ? 1 : 0;
    setovix_polc::Result r = setovix_polc::compile(full_policy(version, mls), opts);
    EXPECT_TRUE(r.ok) << r.error();
    return r.image;
}

// The busybox archive's policy as the build compiles it.
std::vector<uint8_t> compile_shipped()
{
    std::vector<setovix_polc::Source> sources;
    for (const char *f : {"base.tp", "tovix.tp"}) {
        std::ifstream in(std::string(SETOVIX_POLICY_DIR) + "/" + f);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_FALSE(text.str().empty()) << f;
        sources.push_back({f, text.str()});
    }
    setovix_polc::Result r = setovix_polc::compile(sources);
    EXPECT_TRUE(r.ok) << r.error();
    return r.image;
}

// ---- Reading and writing

int read_image(struct policydb *p, std::vector<uint8_t> bytes)
{
    memset(p, 0x5a, sizeof(*p));  // the reader must not depend on a zeroed record
    struct policy_file fp = {reinterpret_cast<char *>(bytes.data()), bytes.size()};
    return policydb_read(p, &fp);
}

// Writes p into a buffer of exactly its announced size (ASan guards the end).
std::vector<uint8_t> write_image(struct policydb *p, int *rc)
{
    size_t len = policydb_write_len(p);
    std::vector<uint8_t> out(len);
    struct policy_file fp = {reinterpret_cast<char *>(out.data()), len};
    *rc = policydb_write(p, &fp);
    EXPECT_EQ(fp.len, 0u) << "the announced size is what the writer writes";
    return out;
}

bool all_zero(const struct policydb *p)
{
    const auto *c = reinterpret_cast<const unsigned char *>(p);
    for (size_t i = 0; i < sizeof(*p); i++)
        if (c[i])
            return false;
    return true;
}

void expect_no_leak()
{
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory of refused or destroyed policies leaked";
}

class PolicydbTest : public ::testing::Test {
protected:
    // The rule tables' node cache exists from the first load on.
    static void SetUpTestSuite() { avtab_cache_init(); }
    void SetUp() override { host_printk_log().clear(); }
    void TearDown() override { host_fail_allocs_after(-1); }
};

// ---- Round trips

struct version_case {
    u32 version;
    bool mls;
};

std::vector<version_case> writable_versions()
{
    std::vector<version_case> v;
    for (u32 ver = POLICYDB_VERSION_WRITE_MIN; ver <= POLICYDB_VERSION_MAX; ver++)
        for (bool mls : {false, true})
            v.push_back({ver, mls});
    return v;
}

// Load, write back, load that, write back again: the two written images
// are equal.  A compiled image is already in the writer's order, so the
// first write gives it back unchanged too.
void expect_round_trip(const std::vector<uint8_t> &original, bool as_compiled)
{
    struct policydb p1, p2;
    ASSERT_EQ(read_image(&p1, original), 0) << host_printk_text();
    int rc;
    std::vector<uint8_t> first = write_image(&p1, &rc);
    ASSERT_EQ(rc, 0);
    if (as_compiled) {
        ASSERT_EQ(first.size(), original.size());
        size_t diff = 0;
        while (diff < first.size() && first[diff] == original[diff])
            diff++;
        EXPECT_EQ(diff, first.size()) << "first difference at offset " << diff;
    }
    ASSERT_EQ(read_image(&p2, first), 0) << host_printk_text();
    std::vector<uint8_t> second = write_image(&p2, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(p2.policyvers, p1.policyvers);
    EXPECT_EQ(p2.mls_enabled, p1.mls_enabled);
    policydb_destroy(&p1);
    policydb_destroy(&p2);
    EXPECT_TRUE(all_zero(&p1));
}

TEST_F(PolicydbTest, EveryWritableVersionWritesBackItselfByteForByte)
{
    for (auto [version, mls] : writable_versions()) {
        SCOPED_TRACE("version " + std::to_string(version) + (mls ? " MLS" : ""));
        std::vector<uint8_t> compiled = compile_full(version, mls);
        ASSERT_FALSE(compiled.empty());
        expect_round_trip(compiled, true);
        build_opts o;
        o.version = version;
        o.mls = mls;
        expect_round_trip(build(o), false);
    }
    SCOPED_TRACE("the shipped policy");
    expect_round_trip(compile_shipped(), true);
    expect_no_leak();
}

TEST_F(PolicydbTest, OlderVersionsLoadButAreNotWrittenBack)
{
    for (u32 version = POLICYDB_VERSION_MIN; version < POLICYDB_VERSION_WRITE_MIN; version++) {
        for (bool mls : {false, true}) {
            if (mls && version < POLICYDB_VERSION_MLS)
                continue;
            SCOPED_TRACE("version " + std::to_string(version) + (mls ? " MLS" : ""));
            build_opts o;
            o.version = version;
            o.mls = mls;
            for (const std::vector<uint8_t> &image : {compile_full(version, mls), build(o)}) {
                struct policydb p;
                host_printk_log().clear();
                ASSERT_EQ(read_image(&p, image), 0) << host_printk_text();
                EXPECT_EQ(p.policyvers, version);
                EXPECT_EQ(policydb_write_len(&p), 0u);
                char buf[64];
                struct policy_file fp = {buf, sizeof(buf)};
                EXPECT_EQ(policydb_write(&p, &fp), -EINVAL);
                EXPECT_EQ(fp.len, sizeof(buf)) << "nothing written";
                EXPECT_TRUE(host_printk_logged("SETovix: refusing to write policy version " + std::to_string(version) +
                                               ".  Because it is less than version 20\n"));
                policydb_destroy(&p);
            }
        }
    }
    expect_no_leak();
}

// What the reader builds from the builder's image: sorted genfs entries,
// indexes, the transition tables and the attribute map with own bits.
TEST_F(PolicydbTest, ReadBuildsTheIndexesAndOrders)
{
    build_opts o;
    o.mls = true;
    struct policydb p;
    ASSERT_EQ(read_image(&p, build(o)), 0) << host_printk_text();

    EXPECT_EQ(p.process_class, 1);
    EXPECT_EQ(p.process_trans_perms, 0x3u);
    EXPECT_EQ(string_to_av_perm(&p, 2, "read"), 0x1u) << "the common is searched first";
    EXPECT_EQ(string_to_av_perm(&p, 2, "execute"), 0x8u);
    EXPECT_EQ(string_to_av_perm(&p, 3, "read"), 0u);
    EXPECT_EQ(string_to_security_class(&p, "file"), 2);
    EXPECT_STREQ(sym_name(&p, SYM_ROLES, 0), "object_r");
    EXPECT_STREQ(sym_name(&p, SYM_TYPES, 0), "kernel_t") << "aliases are not indexed";
    EXPECT_STREQ(sym_name(&p, SYM_CATS, 0), "c0");
    EXPECT_EQ(policydb_type_val(&p, 3)->bounds, 1u);
    EXPECT_EQ(p.user_val_to_struct[1]->bounds, 1u);
    EXPECT_EQ(p.class_val_to_struct[0]->default_range, 3);

    std::vector<std::string> fs;
    for (struct genfs *g = p.genfs; g; g = g->next) {
        fs.push_back(g->fstype);
        for (struct ocontext *c = g->head; c; c = c->next)
            fs.push_back(std::string(" ") + c->u.name);
    }
    EXPECT_EQ(fs, (std::vector<std::string>{"proc", " /net", " /", "sysfs", " /"}));

    struct filename_trans key = {1, 2, 2, const_cast<char *>("a.txt")};
    auto *ft = static_cast<struct filename_trans_datum *>(hashtab_search(p.filename_trans, &key));
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->otype, 4u);
    EXPECT_TRUE(ebitmap_get_bit(&p.filename_trans_ttypes, 2));
    struct range_trans rkey = {1, 2, 1};
    EXPECT_NE(hashtab_search(p.range_tr, &rkey), nullptr);
    EXPECT_TRUE(ebitmap_get_bit(policydb_type_attr_map(&p, 1), 1)) << "each type's own bit is set";
    EXPECT_TRUE(ebitmap_get_bit(policydb_type_attr_map(&p, 0), 2));
    ASSERT_NE(p.ocontexts[OCON_ISID], nullptr);
    EXPECT_EQ(p.ocontexts[OCON_ISID]->sid[0], 1u);
    EXPECT_EQ(p.ocontexts[OCON_PORT]->u.port.low_port, 80);
    EXPECT_EQ(p.ocontexts[OCON_NODE]->u.node.addr, 0x0100007fu);
    EXPECT_EQ(p.ocontexts[OCON_FSUSE]->v.behavior, u32(SECURITY_FS_USE_XATTR));
    EXPECT_TRUE(ebitmap_get_bit(&p.permissive_map, 4));
    EXPECT_EQ(p.len, 0u) << "the loader sets the length, not the reader";

    struct sidtab s;
    memset(&s, 0, sizeof(s));
    ASSERT_EQ(policydb_load_isids(&p, &s), 0);
    struct context *kernel = sidtab_search_force(&s, 1);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->type, 1u);
    EXPECT_TRUE(context_cmp(kernel, &p.ocontexts[OCON_ISID]->context[0]));
    sidtab_destroy(&s);
    policydb_destroy(&p);
    expect_no_leak();
}

TEST_F(PolicydbTest, DuplicatesTheFormatTolerates)
{
    // A second filename transition with the first's key is dropped.
    build_opts o;
    o.dup_filename = true;
    struct policydb p;
    ASSERT_EQ(read_image(&p, build(o)), 0) << host_printk_text();
    EXPECT_EQ(p.filename_trans->nel, 1u);
    struct filename_trans key = {1, 2, 2, const_cast<char *>("a.txt")};
    EXPECT_EQ(static_cast<struct filename_trans_datum *>(hashtab_search(p.filename_trans, &key))->otype, 4u);
    policydb_destroy(&p);

    // Two initial-SID entries with one number read, and the SID table refuses the second.
    o = {};
    o.dup_isid = true;
    ASSERT_EQ(read_image(&p, build(o)), 0);
    struct sidtab s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(policydb_load_isids(&p, &s), -EEXIST);
    EXPECT_TRUE(host_printk_logged("SETovix:  unable to load initial SID kernel.\n"));
    policydb_destroy(&p);
    expect_no_leak();
}

// Without an "object_r" record the writer emits the pre-created role: the
// written image is longer than the loaded one, and the announced size
// covers it, so the whole image is read back.
TEST_F(PolicydbTest, ImageWithoutObjectRReadsBackWhole)
{
    for (bool mls : {false, true}) {
        build_opts o;
        o.object_r = false;
        o.mls = mls;
        std::vector<uint8_t> original = build(o);
        struct policydb p, p2;
        ASSERT_EQ(read_image(&p, original), 0) << host_printk_text();
        size_t len = policydb_write_len(&p);
        EXPECT_GT(len, original.size());

        // The loaded image's length is too short: refused, nothing past the buffer.
        std::vector<uint8_t> small(original.size());
        struct policy_file fp = {reinterpret_cast<char *>(small.data()), small.size()};
        EXPECT_EQ(policydb_write(&p, &fp), -EINVAL);

        int rc;
        std::vector<uint8_t> whole = write_image(&p, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(read_image(&p2, whole), 0) << host_printk_text();
        EXPECT_STREQ(sym_name(&p2, SYM_ROLES, 0), "object_r");
        EXPECT_EQ(p2.symtab[SYM_ROLES].table->nel, 3u);
        std::vector<uint8_t> again = write_image(&p2, &rc);
        EXPECT_EQ(again, whole);
        policydb_destroy(&p);
        policydb_destroy(&p2);
    }
    expect_no_leak();
}

// ---- Hostile images

TEST_F(PolicydbTest, EveryTruncationIsRefused)
{
    for (auto [version, mls] : std::vector<version_case>{{15, false}, {16, false}, {17, false}, {19, true}, {20, false},
                                                        {24, false}, {25, true}, {26, false}, {29, true}}) {
        build_opts o;
        o.version = version;
        o.mls = mls;
        std::vector<uint8_t> full = build(o);
        for (size_t n = 0; n < full.size(); n++) {
            std::vector<uint8_t> prefix(full.begin(), full.begin() + long(n));
            struct policydb p;
            int rc = read_image(&p, prefix);
            ASSERT_TRUE(rc == -EINVAL || rc == -ENOMEM) << "version " << version << " prefix " << n << ": " << rc;
            ASSERT_TRUE(all_zero(&p)) << "prefix " << n;
        }
    }
    host_printk_log().clear();
    expect_no_leak();
}

// Every allocation the reader makes can fail: each failure refuses the
// image with -ENOMEM and frees what was built.
TEST_F(PolicydbTest, EveryAllocationFailureIsRefused)
{
    build_opts o;
    o.mls = true;
    std::vector<uint8_t> full = build(o);
    for (int n = 0;; n++) {
        struct policydb p;
        host_fail_allocs_after(n);
        int rc = read_image(&p, full);
        host_fail_allocs_after(-1);
        if (rc == 0) {
            policydb_destroy(&p);
            EXPECT_GT(n, 0);
            break;
        }
        // (A type set of a constraint reports any failure as -EINVAL.)
        ASSERT_TRUE(rc == -ENOMEM || rc == -EINVAL) << "allocation " << n << ": " << host_printk_text();
        ASSERT_TRUE(all_zero(&p));
        ASSERT_LT(n, 100000);
    }
    host_printk_log().clear();
    expect_no_leak();
}

struct patch {
    std::string label;
    u32 value;
    int width = 4;
};

struct hostile_case {
    const char *what;
    build_opts opts;
    std::vector<patch> patches;
    std::string cut_after;  // keep the image only up to this field's end (huge counts)
    int rc;
    std::string message;  // "" when the reader prints nothing for it
};

build_opts mls_opts()
{
    build_opts o;
    o.mls = true;
    return o;
}

build_opts v18_opts()
{
    build_opts o;
    o.version = 18;
    return o;
}

build_opts with(bool build_opts::*knob)
{
    build_opts o;
    o.*knob = true;
    return o;
}

build_opts operands(int n)
{
    build_opts o;
    o.operands = n;
    return o;
}

build_opts chain(int hops)
{
    build_opts o;
    o.type_chain = hops - 1;
    return o;
}

void apply(image &img, const patch &pt)
{
    ASSERT_TRUE(img.at.count(pt.label)) << "no field " << pt.label;
    size_t off = img.at[pt.label];
    for (int i = 0; i < pt.width; i++)
        img.b[off + size_t(i)] = u8(pt.value >> (8 * i));
}

TEST_F(PolicydbTest, HostileImagesAreRefused)
{
    const u32 huge = 0xffffffffu;
    const hostile_case cases[] = {
        // Header.
        {"bad magic", {}, {{"hdr.magic", 0}}, "", -EINVAL,
         "SETovix:  policydb magic number 0x0 does not match expected magic number 0xf97cff8c\n"},
        {"identification length", {}, {{"hdr.strlen", 9}}, "", -EINVAL,
         "SETovix:  policydb string length 9 does not match expected length 8\n"},
        {"identification", {}, {{"hdr.string", 0x54204558}}, "", -EINVAL,
         "SETovix:  policydb string XE Tovix does not match my string SE Tovix\n"},
        {"version 14", {}, {{"hdr.version", 14}}, "", -EINVAL,
         "SETovix:  policydb version 14 does not match my version range 15-29\n"},
        {"version 30", {}, {{"hdr.version", 30}}, "", -EINVAL,
         "SETovix:  policydb version 30 does not match my version range 15-29\n"},
        {"version 18 with MLS", v18_opts(), {{"hdr.config", POLICYDB_CONFIG_MLS}}, "", -EINVAL,
         "SETovix: security policydb version 18 (MLS) not backwards compatible\n"},
        {"symbol table count", {}, {{"hdr.symnum", 7}}, "", -EINVAL,
         "SETovix:  policydb table sizes (7,7) do not match mine (8,7)\n"},
        {"object context count", {}, {{"hdr.oconnum", 6}}, "", -EINVAL,
         "SETovix:  policydb table sizes (8,6) do not match mine (8,7)\n"},
        {"version 17 with 8 tables", v18_opts(), {{"hdr.version", 17}, {"hdr.symnum", 8}}, "", -EINVAL,
         "SETovix:  policydb table sizes (8,7) do not match mine (6,7)\n"},
        // Huge counts: nothing is sized by them before the records are read.
        {"huge nel of types", {}, {{"sym.types.nel", huge}}, "sym.types.nel", -EINVAL, ""},
        {"huge nprim of types", {}, {{"sym.types.nprim", 0x40000001}}, "", -EINVAL, ""},
        {"huge nprim of classes", {}, {{"sym.classes.nprim", 0x40000001}}, "", -EINVAL, ""},
        {"huge nprim of users", {}, {{"sym.users.nprim", huge}}, "", -EINVAL, ""},
        {"nprim above the entries", {}, {{"sym.roles.nprim", 4}}, "", -EINVAL, ""},
        {"huge rule count", {}, {{"avtab.nel", huge}}, "avtab.nel", -EINVAL, ""},
        {"huge bitmap record count", {}, {{"role.system_r.types.count", huge}}, "role.system_r.types.count",
         -EINVAL, "SETovix: ebitmap: truncated map\n"},
        {"huge conditional node count", {}, {{"cond.nel", huge}}, "cond.nel", -EINVAL, ""},
        {"huge expression length", {}, {{"cond.exprlen", huge}}, "cond.exprlen", -EINVAL, ""},
        {"huge context count", {}, {{"isid.nel", huge}}, "isid.nel", -EINVAL, ""},
        {"huge constraint length", {}, {{"cons.nexpr", huge}}, "cons.nexpr", -EINVAL, ""},
        {"huge role transition count", {}, {{"roletr.nel", huge}}, "roletr.nel", -EINVAL, ""},
        {"huge filename transition count", {}, {{"fname.nel", huge}}, "fname.nel", -EINVAL, ""},
        // Permission values must name a bit of a 32-bit vector.
        {"permission value 0", {}, {{"perm.read.value", 0}}, "", -EINVAL, ""},
        {"permission value 33", {}, {{"perm.signal.value", 33}}, "", -EINVAL, ""},
        // Bad indices in rules.
        {"rule source type 0", {}, {{"avtab.stype", 0, 2}}, "", -EINVAL, "SETovix: avtab: invalid type or class\n"},
        {"rule target type past nprim", {}, {{"avtab.ttype", 5, 2}}, "", -EINVAL,
         "SETovix: avtab: invalid type or class\n"},
        {"rule class past nprim", {}, {{"avtab.class", 3, 2}}, "", -EINVAL, "SETovix: avtab: invalid type or class\n"},
        {"rule class 0", {}, {{"avtab.class", 0, 2}}, "", -EINVAL, "SETovix: avtab: invalid type or class\n"},
        {"conditional boolean past nprim", {}, {{"cond.bool", 2}}, "", -EINVAL,
         "SETovix: conditional expressions uses unknown bool.\n"},
        {"conditional boolean 0", {}, {{"cond.bool", 0}}, "", -EINVAL, ""},
        {"conditional operator 8", {}, {{"cond.exprtype", 8}}, "", -EINVAL,
         "SETovix: conditional expressions uses unknown operator.\n"},
        {"role transition role 0", {}, {{"roletr.role", 0}}, "", -EINVAL, ""},
        {"role transition class 0", {}, {{"roletr.class", 0}}, "", -EINVAL, ""},
        {"role transition type past nprim", {}, {{"roletr.type", 5}}, "", -EINVAL, ""},
        {"role transition class past nprim", {}, {{"roletr.class", 3}}, "", -EINVAL, ""},
        {"role transition new role past nprim", {}, {{"roletr.newrole", 4}}, "", -EINVAL, ""},
        {"role allow role past nprim", {}, {{"roleallow.newrole", 4}}, "", -EINVAL, ""},
        {"filename transition type past nprim", {}, {{"fname.ttype", 0x7fffffff}}, "", -EINVAL, ""},
        {"range transition type 0", mls_opts(), {{"rangetr.stype", 0}}, "", -EINVAL, ""},
        {"range transition class past nprim", mls_opts(), {{"rangetr.class", 3}}, "", -EINVAL, ""},
        // Bad indices in contexts.
        {"context user 0", {}, {{"isid.ctx.user", 0}}, "", -EINVAL, "SETovix:  invalid security context\n"},
        {"context user past nprim", {}, {{"isid.ctx.user", 3}}, "", -EINVAL, "SETovix:  invalid security context\n"},
        {"context role past nprim", {}, {{"isid.ctx.role", 4}}, "", -EINVAL, "SETovix:  invalid security context\n"},
        {"context type past nprim", {}, {{"isid.ctx.type", 5}}, "", -EINVAL, "SETovix:  invalid security context\n"},
        {"context role 0", {}, {{"isid.ctx.role", 0}}, "", -EINVAL, "SETovix:  invalid security context\n"},
        {"context type 0", {}, {{"isid.ctx.type", 0}}, "", -EINVAL, "SETovix:  invalid security context\n"},
        {"context role without the type", {}, {{"isid.ctx.role", 3}}, "", -EINVAL,
         "SETovix:  invalid security context\n"},
        {"context category past nprim", mls_opts(), {{"isid.ctx.high.map", 1u << 5}}, "", -EINVAL,
         "SETovix:  invalid security context\n"},
        // Bad indices in symbols and bounds.
        {"category value past nprim", mls_opts(), {{"cat.c1.value", 3}}, "", -EINVAL, ""},
        {"user's default level past the sensitivities", mls_opts(), {{"user.user_u.dflt", 3}}, "", -EINVAL, ""},
        {"two types with one value", {}, {{"type.file_t.value", 1}}, "", -EINVAL, ""},
        {"type bounds past nprim", {}, {{"type.user_t.bounds", 5}}, "", -EINVAL, ""},
        {"role bounds past nprim", {}, {{"role.user_r.bounds", 4}}, "", -EINVAL, ""},
        {"user bounds past nprim", {}, {{"user.user_u.bounds", 3}}, "", -EINVAL, ""},
        {"role types bit past nprim", {}, {{"role.system_r.types.map", 0x1f}}, "", -EINVAL, ""},
        {"attribute map bit past nprim", {}, {{"attrmap.map", 1u << 7}}, "", -EINVAL, ""},
        {"permissive bit past nprim", {}, {{"permissive.map", 1u << 9}}, "", -EINVAL, ""},
        {"type bounded by an attribute", {}, {{"type.user_t.bounds", 3}}, "", -EINVAL,
         "SETovix: type user_t: bounded by attribute domain"},
        {"type bounds looped", {}, {{"type.kernel_t.bounds", 4}}, "", -EINVAL, ": too deep or looped boundary\n"},
        {"user outside its bounding user", {}, {{"user.user_u.roles.map", 1}}, "", -EINVAL,
         "SETovix: boundary violated policy: user=user_u role=object_r bounds=system_u\n"},
        {"role outside its bounding role", {}, {{"role.user_r.types.map", 1u << 3 | 1u << 1}, {"role.system_r.types.map", 1u << 3 | 1u}},
         "", -EINVAL, "SETovix: boundary violated policy: role=user_r type=file_t bounds=system_r\n"},
        {"three bound hops", chain(3), {}, "", 0, ""},
        {"four bound hops", chain(4), {}, "", -EINVAL, "SETovix: type t7: too deep or looped boundary\n"},
        // Bitmap records.
        {"bitmap start not a unit", {}, {{"role.system_r.types.start", 32}}, "", -EINVAL,
         "SETovix: ebitmap start bit (32) is not a multiple of the map unit size (64)\n"},
        {"bitmap start past its high bit", {}, {{"role.system_r.types.start", 192}}, "", -EINVAL,
         "SETovix: ebitmap start bit (192) is beyond the end of the bitmap (128)\n"},
        // Object contexts and the rest.
        {"fs_use behaviour 6", {}, {{"fsuse.behavior", SECURITY_FS_USE_MNTPOINT}}, "", -EINVAL, ""},
        {"fs_use behaviour 8", {}, {{"fsuse.behavior", 8}}, "", -EINVAL, ""},
        {"fs_use behaviour 7", {}, {{"fsuse.behavior", SECURITY_FS_USE_NATIVE}}, "", 0, ""},
        {"unknown common", with(&build_opts::unknown_common), {}, "", -EINVAL, "SETovix:  unknown common nocommon\n"},
        {"duplicate genfs file system", with(&build_opts::dup_genfs), {}, "", -EINVAL,
         "SETovix:  dup genfs fstype proc\n"},
        {"object_r with value 2", {}, {{"role.object_r.value", 2}}, "", -EINVAL,
         "SETovix: Role object_r has wrong value 2\n"},
        {"duplicate name", mls_opts(), {{"name.c1", 0x3063, 2}}, "", -EEXIST, ""},
        {"no process class", {}, {{"name.process", 0x6b6f7270}}, "", -EINVAL, ""},
        {"process class without transitions", {}, {{"name.transition", 0x6e617278}, {"name.dyntransition", 0x746e7978}},
         "", -EINVAL, ""},
        {"constraint starting with and", {}, {{"cons.first", CEXPR_AND}}, "", -EINVAL, ""},
        {"constraint of five operands", operands(5), {}, "", 0, ""},
        {"constraint of six operands", operands(6), {}, "", -EINVAL, ""},
        {"class with 33 permission values", {}, {{"class.process.nprim", 33}}, "", -EINVAL, ""},
        {"huge name length", {}, {{"type.kernel_t.len", huge}}, "", -EINVAL, ""},
        {"range of three levels", mls_opts(), {{"isid.ctx.count", 3}}, "", -EINVAL, "SETovix: mls:  range overflow\n"},
        {"range transition to an invalid range", mls_opts(), {{"rangetr.high.map", 1u << 5}}, "", -EINVAL,
         "SETovix:  rangetrans:  invalid range\n"},
        {"duplicate genfs entry", with(&build_opts::dup_genfs_entry), {}, "", -EINVAL,
         "SETovix:  dup genfs entry (proc,/)\n"},
        {"constraint with no elements", {}, {{"cons.nexpr", 0}}, "", -EINVAL, ""},
        {"extra target outside validatetrans", {}, {{"cons.names.attr", CEXPR_TYPE | CEXPR_XTARGET}}, "", -EINVAL, ""},
        {"type set of a constraint", {}, {{"typeset.count", huge}}, "typeset.count", -EINVAL, ""},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.what);
        image img = builder(c.opts).build();
        for (const patch &pt : c.patches)
            apply(img, pt);
        if (!c.cut_after.empty())
            img.b.resize(img.at.at(c.cut_after) + 4);
        host_printk_log().clear();
        struct policydb p;
        int rc = read_image(&p, img.b);
        EXPECT_EQ(rc, c.rc) << host_printk_text();
        if (!c.message.empty())
            EXPECT_TRUE(host_printk_logged(c.message)) << host_printk_text();
        if (rc)
            EXPECT_TRUE(all_zero(&p));
        else
            policydb_destroy(&p);
    }
    host_printk_log().clear();
    expect_no_leak();
}

} // namespace
