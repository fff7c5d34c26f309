// The Ostrand profile compiler.
//
// Three stages: a line-oriented parser builds profiles with their rules, a
// subset construction turns each profile's rules into one automaton (a
// rule is a sequence of literal bytes, `*` and `**`, and a state accepts
// the union of the rules that end in it), and the writer lays the
// automaton out as a comb-packed table set with byte classes and wraps the
// profiles in the little-endian stream.
#include "compile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

namespace ostrand_compile {
namespace {

// ---------------------------------------------------------------- model

// Old-style permission letters of an accept field.
constexpr uint32_t OLD_EXEC = 0x1, OLD_WRITE = 0x2, OLD_READ = 0x4, OLD_APPEND = 0x8, OLD_LINK = 0x10,
                   OLD_LOCK = 0x20, OLD_MMAP = 0x40;
// The rest of a 14-bit field: the exec transition.
constexpr uint32_t X_UNCONFINED = 0x80, X_UNSAFE = 0x100, X_INHERIT = 0x200;
constexpr int X_OLD_SHIFT = 10;
constexpr uint32_t X_OLD_UNCONFINED = 1, X_OLD_NAME = 2, X_OLD_CHILD = 3, X_OLD_TABLE = 4;
constexpr size_t XTABLE_MAX = 12;
constexpr uint32_t OTHER_SHIFT = 14;
// Bits of a path rule's second accept word: audit then quiet, 7 bits each.
constexpr int QUIET_SHIFT = 7;

enum class Tok { Lit, Star, DStar };
struct Atom {
    Tok tok;
    uint8_t c;
};

struct Rule {
    int line;
    std::vector<Atom> pattern;
    uint32_t field = 0;  // 14-bit field, owner or other or both
    uint32_t masks = 0;  // audit and quiet, 14 bits
    bool owner = true, other = true;
    uint32_t flags = 0;  // bits 30 and 31 of the first word
};

struct Profile {
    int line;
    std::string name; // hname, without the namespace
    bool hat = false;
    uint32_t mode = 0;
    bool audit = false;
    std::string attach;
    std::vector<Atom> attach_pattern;
    std::string rename;
    bool has_path_flags = false;
    uint32_t path_flags = 0;
    std::vector<Rule> rules;
    std::vector<std::string> xtable; // as written in the stream
    bool caps64 = false;
    uint32_t caps[2][3] = {}; // allow, audit, quiet per 32-bit word
    bool has_rlimits = false;
    uint32_t rlimit_mask = 0;
    std::array<uint64_t, 16> rlimits = {};
};

struct Compiler {
    std::vector<Error> errors;
    std::vector<Profile> profiles;
    std::string ns;
    bool ns_set = false;
    bool plain_seen = false; // a top-level profile without a namespace

    void error(int line, const std::string &msg) { errors.push_back({line, msg}); }
};

// ---------------------------------------------------------------- automata

// Positions of the rules: (rule, atoms consumed), closed under skipping
// wildcards (which match the empty string).
using Pos = std::pair<uint32_t, uint32_t>;
using PosSet = std::vector<Pos>;

struct Pattern {
    const std::vector<Atom> *atoms;
};

void close(const std::vector<Pattern> &pats, PosSet &set)
{
    PosSet out;
    for (Pos p : set) {
        out.push_back(p);
        const auto &a = *pats[p.first].atoms;
        while (p.second < a.size() && a[p.second].tok != Tok::Lit) {
            p.second++;
            out.push_back(p);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    set = std::move(out);
}

struct Dfa {
    std::vector<std::array<uint32_t, 256>> next; // state 0 dead, 1 start
    std::vector<PosSet> sets;
};

// Subset construction over the patterns; false when the automaton would
// need more states than its 16-bit tables can name.
bool build_dfa(const std::vector<Pattern> &pats, Dfa &dfa)
{
    std::map<PosSet, uint32_t> ids;
    dfa.next.push_back({});
    dfa.sets.push_back({});
    ids[{}] = 0;
    PosSet start;
    for (uint32_t r = 0; r < pats.size(); r++)
        start.push_back({r, 0});
    close(pats, start);
    ids[start] = 1;
    dfa.next.push_back({});
    dfa.sets.push_back(start);
    for (size_t s = 1; s < dfa.sets.size(); s++) {
        for (int c = 0; c < 256; c++) {
            PosSet to;
            for (Pos p : dfa.sets[s]) {
                const auto &a = *pats[p.first].atoms;
                if (p.second >= a.size())
                    continue;
                const Atom &at = a[p.second];
                if (at.tok == Tok::Lit && at.c == c)
                    to.push_back({p.first, p.second + 1});
                else if (at.tok == Tok::Star && c != '/' && c != 0)
                    to.push_back(p);
                else if (at.tok == Tok::DStar && c != 0)
                    to.push_back(p);
            }
            close(pats, to);
            auto it = ids.find(to);
            uint32_t id;
            if (it != ids.end()) {
                id = it->second;
            } else {
                id = static_cast<uint32_t>(dfa.sets.size());
                if (id > 0xFFFF)
                    return false;
                ids[to] = id;
                dfa.sets.push_back(to);
                dfa.next.push_back({});
            }
            dfa.next[s][c] = id;
        }
    }
    return true;
}

void put_be(std::vector<uint8_t> &b, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_table(std::vector<uint8_t> &b, uint16_t id, uint16_t esize, const std::vector<uint32_t> &data)
{
    size_t at = b.size();
    put_be(b, id, 2);
    put_be(b, esize, 2);
    put_be(b, 0, 4);
    put_be(b, data.size(), 4);
    for (uint32_t v : data)
        put_be(b, v, esize);
    while ((b.size() - at) % 8)
        b.push_back(0);
}

// The table set: byte classes, then rows placed first-fit so that they
// interleave; a row's slots are only its transitions out of the dead state.
std::vector<uint8_t> table_set(const Dfa &dfa, const std::vector<uint32_t> &accept,
                               const std::vector<uint32_t> &accept2)
{
    size_t n = dfa.next.size();
    std::map<std::vector<uint32_t>, uint32_t> columns;
    std::vector<uint32_t> equiv(256);
    for (int c = 0; c < 256; c++) {
        std::vector<uint32_t> col(n);
        for (size_t s = 0; s < n; s++)
            col[s] = dfa.next[s][c];
        auto it = columns.emplace(col, static_cast<uint32_t>(columns.size())).first;
        equiv[c] = it->second;
    }
    size_t classes = columns.size();
    std::vector<uint32_t> class_byte(classes);
    for (int c = 255; c >= 0; c--)
        class_byte[equiv[c]] = static_cast<uint32_t>(c);

    std::vector<uint32_t> base(n, 0), def(n, 0), next, check;
    std::vector<bool> used;
    for (size_t s = 1; s < n; s++) {
        std::vector<uint32_t> live;
        for (uint32_t k = 0; k < classes; k++)
            if (dfa.next[s][class_byte[k]])
                live.push_back(k);
        size_t b = 0;
        for (;; b++) {
            bool fits = true;
            for (uint32_t k : live)
                if (b + k < used.size() && used[b + k]) {
                    fits = false;
                    break;
                }
            if (fits)
                break;
        }
        base[s] = static_cast<uint32_t>(b);
        for (uint32_t k : live) {
            if (used.size() <= b + k) {
                used.resize(b + k + 1, false);
                next.resize(b + k + 1, 0);
                check.resize(b + k + 1, 0);
            }
            used[b + k] = true;
            next[b + k] = dfa.next[s][class_byte[k]];
            check[b + k] = static_cast<uint32_t>(s);
        }
    }
    // Every row may index 256 classes past its base.
    uint32_t top = *std::max_element(base.begin(), base.end()) + 256;
    next.resize(std::max<size_t>(next.size(), top), 0);
    check.resize(next.size(), 0);

    std::vector<uint8_t> b;
    put_be(b, 0x1B5E783D, 4);
    put_be(b, 16, 4); // header size; the name is the two NULs after the flags
    put_be(b, 0, 4);  // total size, patched below
    put_be(b, 0, 2);
    put_be(b, 0, 2);
    put_table(b, 1, 4, accept);
    put_table(b, 2, 4, base);
    put_table(b, 3, 2, check);
    put_table(b, 4, 2, def);
    put_table(b, 5, 1, equiv);
    put_table(b, 7, 4, accept2);
    put_table(b, 8, 2, next);
    uint32_t total = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; i++)
        b[8 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    return b;
}

// The file automaton of a profile, or an empty vector when it has no rules.
std::vector<uint8_t> file_dfa(Compiler &cc, const Profile &p)
{
    if (p.rules.empty())
        return {};
    std::vector<Pattern> pats;
    for (const Rule &r : p.rules)
        pats.push_back({&r.pattern});
    Dfa dfa;
    if (!build_dfa(pats, dfa)) {
        cc.error(p.line, "profile " + p.name + ": its rules need more than 65535 automaton states");
        return {};
    }
    size_t n = dfa.sets.size();
    std::vector<uint32_t> accept(n, 0), accept2(n, 0);
    bool ok = true;
    for (size_t s = 0; s < n; s++) {
        // The exec transition of each field and the rule that set it.
        int xline[2] = {0, 0};
        uint32_t xbits[2] = {0, 0};
        for (Pos pos : dfa.sets[s]) {
            const Rule &r = p.rules[pos.first];
            if (pos.second != r.pattern.size())
                continue;
            for (int f = 0; f < 2; f++) {
                if (!(f == 0 ? r.owner : r.other))
                    continue;
                uint32_t x = r.field & ~0x7Fu;
                if (x) {
                    if (xline[f] && xbits[f] != x) {
                        cc.error(r.line, "exec transition conflicts with the rule of line " +
                                             std::to_string(xline[f]));
                        ok = false;
                    }
                    xline[f] = r.line;
                    xbits[f] = x;
                }
                accept[s] |= r.field << (f ? OTHER_SHIFT : 0);
                accept2[s] |= r.masks << (f ? OTHER_SHIFT : 0);
            }
            accept[s] |= r.flags;
        }
    }
    if (!ok)
        return {};
    return table_set(dfa, accept, accept2);
}

// The attachment automaton: its accepting states carry the exec bit.
std::vector<uint8_t> attach_dfa(const Profile &p)
{
    std::vector<Pattern> pats{{&p.attach_pattern}};
    Dfa dfa;
    build_dfa(pats, dfa); // one pattern stays far below the state limit
    size_t n = dfa.sets.size();
    std::vector<uint32_t> accept(n, 0), accept2(n, 0);
    for (size_t s = 0; s < n; s++)
        for (Pos pos : dfa.sets[s])
            if (pos.second == p.attach_pattern.size())
                accept[s] |= OLD_EXEC;
    return table_set(dfa, accept, accept2);
}

// ---------------------------------------------------------------- stream

struct Stream {
    std::vector<uint8_t> b;
    void byte(uint8_t v) { b.push_back(v); }
    void le(uint64_t v, int width)
    {
        for (int i = 0; i < width; i++)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void name(const char *n)
    {
        if (!n)
            return;
        byte(4);
        le(strlen(n) + 1, 2);
        b.insert(b.end(), n, n + strlen(n) + 1);
    }
    void u32v(uint32_t v, const char *n = nullptr) { name(n), byte(2), le(v, 4); }
    void u64v(uint64_t v) { byte(3), le(v, 8); }
    void str(const std::string &s, const char *n = nullptr)
    {
        name(n), byte(5), le(s.size() + 1, 2);
        b.insert(b.end(), s.begin(), s.end());
        byte(0);
    }
    // A table set as a blob, padded so that it starts 8-aligned in the
    // stream: the reader skips the blob's first (size mod 8) bytes.
    void dfa(const std::vector<uint8_t> &set)
    {
        name("ozrdfa");
        byte(6);
        size_t pad = (8 - (b.size() + 4) % 8) % 8;
        le(pad + set.size(), 4);
        b.insert(b.end(), pad, 0);
        b.insert(b.end(), set.begin(), set.end());
    }
    void open(const char *n) { name(n), byte(7); }
    void close() { byte(8); }
};

void write_profile(Compiler &cc, Stream &s, const Profile &p)
{
    s.u32v(5, "version");
    if (cc.ns_set)
        s.str(cc.ns, "namespace");
    s.open("profile");
    s.str(p.name);
    if (!p.rename.empty())
        s.str(p.rename, "rename");
    if (!p.attach.empty()) {
        s.str(p.attach, "attach");
        s.dfa(attach_dfa(p));
        uint32_t len = 0;
        for (const Atom &a : p.attach_pattern)
            len += a.tok == Tok::Lit;
        s.u32v(len);
    }
    s.open("flags");
    s.u32v(p.hat ? 1 : 0);
    s.u32v(p.mode);
    s.u32v(p.audit ? 1 : 0);
    s.close();
    if (p.has_path_flags)
        s.u32v(p.path_flags, "path_flags");
    for (int i = 0; i < 3; i++)
        s.u32v(p.caps[0][i]);
    s.u32v(0);
    if (p.caps64) {
        s.open("caps64");
        for (int i = 0; i < 3; i++)
            s.u32v(p.caps[1][i]);
        s.u32v(0);
        s.close();
    }
    if (p.has_rlimits) {
        s.open("rlimits");
        s.u32v(p.rlimit_mask);
        int count = 0;
        for (int i = 0; i < 16; i++)
            if (p.rlimit_mask & (1u << i))
                count = i + 1;
        s.byte(11);
        s.le(static_cast<uint64_t>(count), 2);
        for (int i = 0; i < count; i++)
            s.u64v(p.rlimits[i]);
        s.byte(12);
        s.close();
    }
    std::vector<uint8_t> file = file_dfa(cc, p);
    if (!file.empty()) {
        s.dfa(file);
        s.u32v(1, "dfa_start");
    }
    if (!p.xtable.empty()) {
        s.open("xtable");
        s.byte(11);
        s.le(p.xtable.size(), 2);
        for (const std::string &n : p.xtable)
            s.str(n);
        s.byte(12);
        s.close();
    }
    s.close();
}

// ---------------------------------------------------------------- parser

const char *const RLIMIT_NAMES[16] = {"cpu",    "fsize",  "data",       "stack",    "core",  "rss",
                                      "nproc",  "nofile", "memlock",    "as",       "locks", "sigpending",
                                      "msgqueue", "nice", "rtprio",     "rttime"};

const char *const CAP_NAMES[] = {
    "chown",        "dac_override",   "dac_read_search", "fowner",        "fsetid",       "kill",
    "setgid",       "setuid",         "setpcap",         "tovix_immutable", "net_bind_service",
    "net_broadcast", "net_admin",     "net_raw",         "ipc_lock",      "ipc_owner",    "sys_module",
    "sys_rawio",    "sys_chroot",     "sys_ptrace",      "sys_pacct",     "sys_admin",    "sys_boot",
    "sys_nice",     "sys_resource",   "sys_time",        "sys_tty_config", "mknod",       "lease",
    "audit_write",  "audit_control",  "setfcap",         "mac_override",  "mac_admin",    "syslog",
    "wake_alarm",   "block_suspend",  "audit_read",
};

// Words split at white space; a word in double quotes keeps its blanks and
// `#`; `#` at the start of a word outside quotes ends the line.  `*bad` is
// set for a quote left open.
std::vector<std::string> split_words(const std::string &line, bool *bad = nullptr)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (isspace(static_cast<unsigned char>(line[i]))) {
            i++;
            continue;
        }
        if (line[i] == '#')
            break;
        std::string w;
        bool quoted = false;
        for (; i < line.size(); i++) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && isspace(static_cast<unsigned char>(c)))
                break;
            w += c;
        }
        if (quoted && bad)
            *bad = true;
        words.push_back(w);
    }
    return words;
}

// A path pattern: literal bytes, `*` and `**`, `\` quoting the next byte.
// Profile names (`any_name`) need not be absolute.
bool parse_pattern(const std::string &text, std::vector<Atom> &out, std::string &why, bool any_name = false)
{
    if (text.empty() || (text[0] != '/' && !any_name)) {
        why = "a path must be absolute: " + text;
        return false;
    }
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\\') {
            if (++i == text.size()) {
                why = "a path ends in a lone backslash";
                return false;
            }
            out.push_back({Tok::Lit, static_cast<uint8_t>(text[i])});
        } else if (c == '*') {
            bool dstar = i + 1 < text.size() && text[i + 1] == '*';
            if (dstar)
                i++;
            if (i + 1 < text.size() && text[i + 1] == '*') {
                why = "three or more stars in a row: " + text;
                return false;
            }
            out.push_back({dstar ? Tok::DStar : Tok::Star, 0});
        } else {
            out.push_back({Tok::Lit, static_cast<uint8_t>(c)});
        }
    }
    return true;
}

// An x-table entry for a profile name, ":ns:name" split by a NUL.
bool xtable_name(const std::string &target, std::string &out, std::string &why)
{
    if (target.empty() || isspace(static_cast<unsigned char>(target[0]))) {
        why = "empty exec target";
        return false;
    }
    if (target[0] != ':') {
        out = target;
        return true;
    }
    size_t colon = target.find(':', 1);
    if (colon == std::string::npos || colon == 1 || colon + 1 == target.size()) {
        why = "a namespaced target is :NAMESPACE:PROFILE: " + target;
        return false;
    }
    out = target.substr(0, colon) + std::string(1, '\0') + target.substr(colon + 1);
    return true;
}

struct Parser {
    Compiler &cc;
    std::vector<std::string> lines;
    size_t at = 0;

    // The x-table index of a target, entered on first use.
    int xindex(Profile &p, const std::string &entry, int line)
    {
        for (size_t i = 0; i < p.xtable.size(); i++)
            if (p.xtable[i] == entry)
                return static_cast<int>(i);
        if (p.xtable.size() == XTABLE_MAX) {
            cc.error(line, "more than 12 distinct exec targets in profile " + p.name);
            return -1;
        }
        p.xtable.push_back(entry);
        return static_cast<int>(p.xtable.size() - 1);
    }

    // Permission letters and at most one exec mode: ix, ux, px, cx, and
    // px/cx with an i or u fallback (pix, pux, cix, cux).
    bool perms(Profile &p, Rule &r, const std::string &word, const std::string &target, bool unsafe)
    {
        std::string exec;
        for (size_t i = 0; i < word.size(); i++) {
            char c = word[i];
            switch (c) {
            case 'r': r.field |= OLD_READ; continue;
            case 'w': r.field |= OLD_WRITE; continue;
            case 'a': r.field |= OLD_APPEND; continue;
            case 'm': r.field |= OLD_MMAP; continue;
            case 'l': r.field |= OLD_LINK; continue;
            case 'k': r.field |= OLD_LOCK; continue;
            case 'x':
                if (exec.empty())
                    exec = "x";
                else
                    exec += 'x';
                r.field |= OLD_EXEC;
                continue;
            case 'i':
            case 'u':
            case 'p':
            case 'c': {
                size_t end = word.find('x', i);
                if (!exec.empty() || end == std::string::npos) {
                    cc.error(r.line, "bad exec mode in " + word);
                    return false;
                }
                exec = word.substr(i, end - i + 1);
                r.field |= OLD_EXEC;
                i = end;
                continue;
            }
            default:
                cc.error(r.line, std::string("unknown permission '") + c + "' in " + word);
                return false;
            }
        }
        if (exec == "xx") {
            cc.error(r.line, "exec given twice in " + word);
            return false;
        }
        bool named = exec == "px" || exec == "cx" || exec == "pix" || exec == "pux" || exec == "cix" ||
                     exec == "cux";
        if (!exec.empty() && exec != "x" && exec != "ix" && exec != "ux" && !named) {
            cc.error(r.line, "bad exec mode " + exec);
            return false;
        }
        if (!target.empty() && !named) {
            cc.error(r.line, "only px and cx rules take a target");
            return false;
        }
        if (unsafe && (exec.empty() || exec == "x" || exec == "ix")) {
            cc.error(r.line, "unsafe needs a ux, px or cx transition");
            return false;
        }
        if (exec == "ix")
            r.field |= X_INHERIT;
        else if (exec == "ux")
            r.field |= X_OLD_UNCONFINED << X_OLD_SHIFT;
        if (named) {
            bool child = exec[0] == 'c';
            if (exec.size() == 3)
                r.field |= exec[1] == 'i' ? X_INHERIT : X_UNCONFINED;
            if (target.empty()) {
                r.field |= (child ? X_OLD_CHILD : X_OLD_NAME) << X_OLD_SHIFT;
            } else {
                std::string entry, why;
                if (child && target[0] == ':') {
                    cc.error(r.line, "a cx target is a child's name, not a namespace");
                    return false;
                }
                if (!xtable_name(child ? p.name + "//" + target : target, entry, why)) {
                    cc.error(r.line, why);
                    return false;
                }
                int idx = xindex(p, entry, r.line);
                if (idx < 0)
                    return false;
                r.field |= (X_OLD_TABLE + static_cast<uint32_t>(idx)) << X_OLD_SHIFT;
            }
        }
        if (unsafe)
            r.field |= X_UNSAFE;
        return true;
    }

    // The profile name a change of profile may name: ":ns:name" is matched
    // as the namespace, the byte ':', then the name.
    bool profile_pattern(const std::string &target, std::vector<Atom> &out, int line)
    {
        std::string text = target, why;
        if (!target.empty() && target[0] == ':') {
            size_t colon = target.find(':', 1);
            if (colon == std::string::npos || colon == 1 || colon + 1 == target.size()) {
                cc.error(line, "a namespaced target is :NAMESPACE:PROFILE: " + target);
                return false;
            }
            text = target.substr(1);
        }
        if (!parse_pattern(text, out, why, true)) {
            cc.error(line, why);
            return false;
        }
        return true;
    }

    // "change_profile [onexec] -> NAME" and "onexec PATH -> NAME".
    void change_profile(Profile &p, const std::vector<std::string> &w, int line)
    {
        bool onexec = w[0] == "onexec" || (w.size() > 1 && w[1] == "onexec");
        size_t arrow = w[0] == "onexec" ? 2 : (onexec ? 2 : 1);
        if (w.size() != arrow + 2 || w[arrow] != "->") {
            cc.error(line, "a change rule is: change_profile [onexec] -> NAME, or onexec PATH -> NAME");
            return;
        }
        Rule r;
        r.line = line;
        r.flags = onexec ? 0x40000000u : 0x80000000u;
        std::vector<Atom> target;
        if (!profile_pattern(w[arrow + 1], target, line))
            return;
        if (w[0] != "onexec") {
            r.pattern = target;
            p.rules.push_back(r);
            return;
        }
        // The exec rule's state grants the onexec, and after the byte 0 the
        // names it may go to.
        std::string why;
        if (!parse_pattern(w[1], r.pattern, why)) {
            cc.error(line, why);
            return;
        }
        Rule pair = r;
        pair.pattern.push_back({Tok::Lit, 0});
        pair.pattern.insert(pair.pattern.end(), target.begin(), target.end());
        p.rules.push_back(r);
        p.rules.push_back(pair);
    }

    void rule(Profile &p, std::vector<std::string> w, int line)
    {
        if (w[0] == "change_profile" || w[0] == "onexec") {
            change_profile(p, w, line);
            return;
        }
        Rule r;
        r.line = line;
        bool audit = false, quiet = false, unsafe = false, qualified = false;
        for (;;) {
            if (w.empty()) {
                cc.error(line, "rule without a path");
                return;
            }
            if (w[0] == "audit")
                audit = true;
            else if (w[0] == "quiet")
                quiet = true;
            else if (w[0] == "unsafe")
                unsafe = true;
            else if ((w[0] == "owner" || w[0] == "other") && !qualified) {
                qualified = true;
                r.owner = w[0] == "owner";
                r.other = !r.owner;
            } else
                break;
            w.erase(w.begin());
        }
        if (audit && quiet) {
            cc.error(line, "a rule is either audit or quiet");
            return;
        }
        std::string why;
        if (w[0] == "link") {
            if (unsafe) {
                cc.error(line, "unsafe belongs to exec transitions, not links");
                return;
            }
            bool subset = w.size() > 1 && w[1] == "subset";
            size_t i = subset ? 2 : 1;
            if (w.size() != i + 3 || w[i + 1] != "->") {
                cc.error(line, "a link rule is: link [subset] PATH -> TARGET");
                return;
            }
            std::vector<Atom> link, tgt;
            if (!parse_pattern(w[i], link, why) || !parse_pattern(w[i + 2], tgt, why)) {
                cc.error(line, why);
                return;
            }
            // The link name grants l; after the byte 0 the target names the
            // pair, with the subset demand in the lock bit.
            Rule first = r, pair = r;
            first.pattern = link;
            first.field = OLD_LINK;
            pair.pattern = link;
            pair.pattern.push_back({Tok::Lit, 0});
            pair.pattern.insert(pair.pattern.end(), tgt.begin(), tgt.end());
            pair.field = OLD_LINK | (subset ? OLD_LOCK : 0);
            for (Rule *x : {&first, &pair}) {
                if (quiet) {
                    x->masks = (x->field & 0x7F) << QUIET_SHIFT;
                    x->field = 0;
                } else if (audit) {
                    x->masks = x->field & 0x7F;
                }
                p.rules.push_back(*x);
            }
            return;
        }
        std::string target;
        if (w.size() == 4 && w[2] == "->")
            target = w[3];
        else if (w.size() != 2) {
            cc.error(line, "a file rule is: [audit|quiet] [owner|other] [unsafe] PATH PERMS [-> TARGET]");
            return;
        }
        if (!parse_pattern(w[0], r.pattern, why)) {
            cc.error(line, why);
            return;
        }
        if (!perms(p, r, w[1], target, unsafe))
            return;
        if (quiet) {
            if (r.field & ~0x7Fu) {
                cc.error(line, "a quiet rule names no exec transition");
                return;
            }
            r.masks = (r.field & 0x7F) << QUIET_SHIFT;
            r.field = 0;
        } else if (audit) {
            r.masks = r.field & 0x7F;
        }
        p.rules.push_back(r);
    }

    bool capability(Profile &p, const std::vector<std::string> &w, int line)
    {
        // capability [audit|quiet] NAME...
        size_t i = 1;
        int set = 0;
        if (i < w.size() && (w[i] == "audit" || w[i] == "quiet"))
            set = w[i++] == "audit" ? 1 : 2;
        if (i == w.size()) {
            cc.error(line, "capability without a name");
            return false;
        }
        for (; i < w.size(); i++) {
            size_t n = sizeof(CAP_NAMES) / sizeof(CAP_NAMES[0]), c = 0;
            while (c < n && w[i] != CAP_NAMES[c])
                c++;
            if (c == n) {
                cc.error(line, "unknown capability " + w[i]);
                return false;
            }
            p.caps[c / 32][set] |= 1u << (c % 32);
            // An audited capability is granted as well; a quiet one is not.
            if (set == 1)
                p.caps[c / 32][0] |= 1u << (c % 32);
            if (c >= 32)
                p.caps64 = true;
        }
        return true;
    }

    void rlimit(Profile &p, const std::vector<std::string> &w, int line)
    {
        // rlimit NAME <= VALUE
        if (w.size() != 4 || w[2] != "<=") {
            cc.error(line, "an rlimit rule is: rlimit NAME <= VALUE");
            return;
        }
        int r = 0;
        while (r < 16 && w[1] != RLIMIT_NAMES[r])
            r++;
        if (r == 16) {
            cc.error(line, "unknown resource " + w[1]);
            return;
        }
        char *end = nullptr;
        unsigned long long v = strtoull(w[3].c_str(), &end, 0);
        if (w[3].empty() || *end || w[3][0] == '-' || v > 0xFFFFFFFFull) {
            cc.error(line, "an rlimit value is a number below 2^32: " + w[3]);
            return;
        }
        p.has_rlimits = true;
        p.rlimit_mask |= 1u << r;
        p.rlimits[r] = v;
    }

    // The body of profile `p` up to its closing brace; children are added
    // after it.
    void body(size_t index, int open_line)
    {
        for (; at < lines.size();) {
            int line = static_cast<int>(at + 1);
            bool bad = false;
            std::vector<std::string> w = split_words(lines[at++], &bad);
            if (bad) {
                cc.error(line, "a quote is not closed");
                continue;
            }
            if (w.empty())
                continue;
            if (w.back().size() > 1 && w.back().back() == ',')
                w.back().pop_back();
            else if (w.back() == ",")
                w.pop_back();
            if (w.empty())
                continue;
            if (w[0] == "}") {
                if (w.size() != 1)
                    cc.error(line, "text after }");
                return;
            }
            if (w[0] == "profile" || w[0] == "hat") {
                header(w, line, static_cast<int>(index));
                continue;
            }
            Profile &p = cc.profiles[index];
            if (w[0] == "attach") {
                std::string why;
                if (w.size() != 2) {
                    cc.error(line, "an attach rule is: attach PATH");
                } else if (!p.attach.empty()) {
                    cc.error(line, "a second attach rule");
                } else if (!parse_pattern(w[1], p.attach_pattern, why)) {
                    cc.error(line, why);
                } else {
                    p.attach = w[1];
                }
            } else if (w[0] == "capability") {
                capability(p, w, line);
            } else if (w[0] == "rlimit") {
                rlimit(p, w, line);
            } else {
                rule(p, w, line);
            }
        }
        cc.error(open_line, "profile " + cc.profiles[index].name + " is not closed");
    }

    // "profile NAME [MODE] [audit] {" or "hat NAME [MODE] [audit] {";
    // `parent` is the enclosing profile or -1.
    void header(const std::vector<std::string> &w, int line, int parent)
    {
        if (w.size() < 3 || w.back() != "{") {
            cc.error(line, "a profile is: profile NAME [enforce|complain|kill|unconfined] [audit] {");
            skip_block();
            return;
        }
        Profile p;
        p.line = line;
        p.hat = w[0] == "hat";
        std::string name = w[1];
        if (p.hat && parent < 0) {
            cc.error(line, "a hat belongs inside a profile");
            skip_block();
            return;
        }
        if (name[0] == ':') {
            size_t colon = name.find(':', 1);
            if (parent >= 0 || colon == std::string::npos || colon == 1 || colon + 1 == name.size()) {
                cc.error(line, parent >= 0 ? "a child profile has no namespace of its own"
                                           : "a namespaced profile is :NAMESPACE:NAME");
                skip_block();
                return;
            }
            std::string ns = name.substr(1, colon - 1);
            name = name.substr(colon + 1);
            if ((cc.ns_set && cc.ns != ns) || cc.plain_seen) {
                cc.error(line, "every profile of a text lives in one namespace; " +
                                   (cc.plain_seen ? std::string("the first names none")
                                                  : "this one is :" + cc.ns + ":"));
                skip_block();
                return;
            }
            cc.ns = ns;
            cc.ns_set = true;
        } else if (parent < 0 && !cc.profiles.empty() && cc.ns_set) {
            cc.error(line, "every profile of a text lives in one namespace; this one is :" + cc.ns + ":");
            skip_block();
            return;
        } else if (parent < 0) {
            cc.plain_seen = true;
        }
        if (name.find("//") != std::string::npos) {
            cc.error(line, "a profile name holds no //: nest the child instead");
            skip_block();
            return;
        }
        p.name = parent >= 0 ? cc.profiles[parent].name + "//" + name : name;
        for (size_t i = 2; i + 1 < w.size(); i++) {
            if (w[i] == "enforce")
                p.mode = 0;
            else if (w[i] == "complain")
                p.mode = 1;
            else if (w[i] == "kill")
                p.mode = 2;
            else if (w[i] == "unconfined")
                p.mode = 3;
            else if (w[i] == "audit")
                p.audit = true;
            else if (w[i].rfind("rename=", 0) == 0 && w[i].size() > 7)
                p.rename = w[i].substr(7);
            else if (w[i].rfind("paths=", 0) == 0)
                path_flags(p, w[i].substr(6), line);
            else
                cc.error(line, "unknown profile flag " + w[i]);
        }
        for (const Profile &q : cc.profiles)
            if (q.name == p.name) {
                cc.error(line, "profile " + p.name + " defined twice (first on line " + std::to_string(q.line) +
                                   ")");
                break;
            }
        cc.profiles.push_back(p);
        body(cc.profiles.size() - 1, line);
    }

    // "paths=FLAG,..." replaces the default naming of paths (deleted files
    // named, disconnected ones refused) by the flags listed.
    void path_flags(Profile &p, const std::string &list, int line)
    {
        static const std::pair<const char *, uint32_t> names[] = {
            {"connect", 0x4}, {"chroot", 0x8}, {"nsconnect", 0x10}, {"deleted", 0x10000}};
        p.has_path_flags = true;
        size_t from = 0;
        while (from <= list.size() && !list.empty()) {
            size_t comma = list.find(',', from);
            std::string flag = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            bool known = false;
            for (auto [name, bit] : names)
                if (flag == name) {
                    p.path_flags |= bit;
                    known = true;
                }
            if (!known)
                cc.error(line, "unknown path flag " + flag);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }

    void skip_block()
    {
        int depth = 1;
        while (at < lines.size() && depth) {
            std::vector<std::string> w = split_words(lines[at++]);
            if (!w.empty() && w.back() == "{")
                depth++;
            else if (!w.empty() && w[0] == "}")
                depth--;
        }
    }

    void run()
    {
        while (at < lines.size()) {
            int line = static_cast<int>(at + 1);
            std::vector<std::string> w = split_words(lines[at++]);
            if (w.empty())
                continue;
            if (w[0] == "profile")
                header(w, line, -1);
            else if (w[0] == "hat")
                header(w, line, -1);
            else
                cc.error(line, "expected a profile, found " + w[0]);
        }
    }
};

std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    lines.push_back(cur);
    return lines;
}

} // namespace

Output compile(const std::string &text)
{
    Compiler cc;
    Parser parser{cc, text_lines(text)};
    parser.run();
    Output out;
    if (cc.errors.empty()) {
        Stream s;
        for (const Profile &p : cc.profiles)
            write_profile(cc, s, p);
        if (cc.errors.empty())
            out.stream = std::move(s.b);
    }
    out.errors = cc.errors;
    std::stable_sort(out.errors.begin(), out.errors.end(),
                     [](const Error &a, const Error &b) { return a.line < b.line; });
    return out;
}

std::string format_errors(const Output &out, const std::string &file)
{
    std::string s;
    for (const Error &e : out.errors)
        s += file + ":" + std::to_string(e.line) + ": " + e.message + "\n";
    return s;
}

} // namespace ostrand_compile
