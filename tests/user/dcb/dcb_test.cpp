// DCB over route Netlink as a program sees it, on the device of the DCB
// test module (dcbt0, a driver whose operations keep a state table) and
// on lo (no DCB operations): the dispatch errors, the CEE commands through
// the driver (state, permanent address, priority groups with unset
// parameters, capabilities, numbers of classes), application priorities
// in the system table in both forms (replace, delete by priority 0, EEXIST
// and several priorities per application, ENOENT), the IEEE records read
// back, a short application entry or record refusing the whole request,
// the notifications to RTNLGRP_DCB in IEEE and CEE form, the capability
// rule as an ordinary user, and malformed requests.  The program runs
// alone as the first process, as root.
#include <uapi/tovix/dcbnl.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "ipv4/rtnl_client.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace rtnl_client;

const char DEV[] = "dcbt0";
constexpr unsigned char PERM_ADDR[6] = {0x02, 0xDC, 0xB0, 0x00, 0x00, 0x01};
constexpr int MSG_DONTWAIT_FLAG = 0x40;

int rtnl() { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

u32 next_seq = 100;

// A DCB request being built: command, interface name (unless none).
struct dcb_request : request {
    dcb_request(int type, int cmd, const char *ifname = DEV)
    {
        struct dcbmsg m = {0, (u8)cmd, 0};
        start(type, 0, &m, sizeof(m), ++next_seq);
        if (ifname)
            put_str(DCB_ATTR_IFNAME, ifname);
    }
    void u8_attr(int type, u8 v) { put(type, &v, 1); }
    void u16_attr(int type, u16 v) { put(type, &v, 2); }
    void flag(int type) { put(type, nullptr, 0); }
};

// The answer to one request: its error (0 when a reply came), and the
// reply in rbuf.
struct answer {
    int err;
    const struct nlmsghdr *h;
};

answer exchange(int fd, dcb_request &r)
{
    answer a = {1000, nullptr};
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return a;
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    if (n < (long)NLMSG_HDRLEN)
        return a;
    const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
    if (h->nlmsg_seq != r.nlh()->nlmsg_seq)
        return a;
    if (h->nlmsg_type == NLMSG_ERROR) {
        a.err = ((const struct nlmsgerr *)NLMSG_DATA(h))->error;
        return a;
    }
    a.err = 0;
    a.h = h;
    return a;
}

// A request's error, or 0 for a reply.
int ask(dcb_request &r)
{
    int fd = rtnl();
    int err = exchange(fd, r).err;
    sys_close(fd);
    return err;
}

// One attribute inside a region: its payload and length, or none.
struct attr {
    const unsigned char *p = nullptr;
    int len = -1;
    explicit operator bool() const { return p != nullptr; }
    u8 u8v() const { return len >= 1 ? p[0] : 0xEE; }
};

attr find_in(const unsigned char *p, int rem, int type, int nth = 0)
{
    while (rem >= (int)NLA_HDRLEN) {
        const struct nlattr *a = (const struct nlattr *)p;
        if (a->nla_len < NLA_HDRLEN || a->nla_len > rem)
            break;
        if ((a->nla_type & 0x3fff) == type && nth-- == 0)
            return attr{p + NLA_HDRLEN, a->nla_len - (int)NLA_HDRLEN};
        rem -= NLA_ALIGN(a->nla_len);
        p += NLA_ALIGN(a->nla_len);
    }
    return attr{};
}

attr top(const struct nlmsghdr *h, int type)
{
    const unsigned char *p = (const unsigned char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct dcbmsg));
    return find_in(p, (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(struct dcbmsg)), type);
}
attr inner(attr nest, int type, int nth = 0) { return nest ? find_in(nest.p, nest.len, type, nth) : attr{}; }
int count_in(attr nest, int type)
{
    int n = 0;
    while (inner(nest, type, n))
        n++;
    return n;
}

// The reply's value of a top-level u8 attribute, after checking the
// reply's header; 0x1EE when the request failed, 0x2EE when absent.
int reply_u8(dcb_request &r, int type, int want_reply_type, int want_cmd)
{
    int fd = rtnl();
    answer a = exchange(fd, r);
    sys_close(fd);
    if (a.err)
        return 0x1EE;
    const struct dcbmsg *m = (const struct dcbmsg *)NLMSG_DATA(a.h);
    if (a.h->nlmsg_type != want_reply_type || m->cmd != want_cmd || m->dcb_family != 0)
        return 0x3EE;
    attr v = top(a.h, type);
    return v ? v.u8v() : 0x2EE;
}

// A get of `cmd` whose request nest `nest` holds only its ALL flag; the
// reply's nest of the same type, or none.
attr get_all(int cmd, int nest, int all_flag)
{
    dcb_request r(RTM_GETDCB, cmd);
    struct nlattr *n = r.nest_start(nest);
    r.flag(all_flag);
    r.nest_end(n);
    int fd = rtnl();
    answer a = exchange(fd, r);
    sys_close(fd);
    return a.err ? attr{} : top(a.h, nest);
}

long load_module()
{
    long fd = sys_open("/lib/modules/3.16.0-9-vesk-686-pae/dcb_test.ko", O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(""), 0);
    sys_close((int)fd);
    return r;
}

// ---- cases

// Dispatch: the command range, the interface, a device without DCB
// operations (lo) and handlers whose attribute or operation is missing.
int dispatch_errors()
{
    struct {
        const char *name;
        int type, cmd;
        const char *ifname;
        int want;
    } cases[] = {
        {"lo has no DCB operations", RTM_GETDCB, DCB_CMD_GSTATE, "lo", -EOPNOTSUPP},
        {"lo, IEEE state", RTM_GETDCB, DCB_CMD_IEEE_GET, "lo", -EOPNOTSUPP},
        {"command 28", RTM_GETDCB, 28, DEV, -EINVAL},
        {"command 255", RTM_GETDCB, 255, DEV, -EINVAL},
        {"command 0", RTM_GETDCB, 0, DEV, -EOPNOTSUPP},
        {"no interface name", RTM_GETDCB, DCB_CMD_GSTATE, nullptr, -EINVAL},
        {"no such device", RTM_GETDCB, DCB_CMD_GSTATE, "nosuch0", -ENODEV},
        {"name of 16 characters", RTM_GETDCB, DCB_CMD_GSTATE, "abcdefghijklmnop", -EINVAL},
        {"set state without a state", RTM_SETDCB, DCB_CMD_SSTATE, DEV, -EINVAL},
        {"PFC per priority without its nest", RTM_GETDCB, DCB_CMD_PFC_GCFG, DEV, -EINVAL},
        {"priority groups without their nest", RTM_SETDCB, DCB_CMD_PGTX_SCFG, DEV, -EINVAL},
        {"IEEE set without its nest", RTM_SETDCB, DCB_CMD_IEEE_SET, DEV, -EINVAL},
        {"application without its nest", RTM_GETDCB, DCB_CMD_GAPP, DEV, -EINVAL},
        {"driver lacks set-all", RTM_SETDCB, DCB_CMD_SET_ALL, DEV, -EINVAL},
    };
    for (auto &c : cases) {
        dcb_request r(c.type, c.cmd, c.ifname);
        int err = ask(r);
        if (err != c.want) {
            print("dcb: ");
            print(c.name);
            print_num(": got", err);
            return 1;
        }
    }
    // Needed operations the driver lacks.
    {
        dcb_request r(RTM_SETDCB, DCB_CMD_SET_ALL);
        r.u8_attr(DCB_ATTR_SET_ALL, 1);
        CHECK(ask(r) == -EOPNOTSUPP);
    }
    {
        dcb_request r(RTM_GETDCB, DCB_CMD_BCN_GCFG);
        struct nlattr *n = r.nest_start(DCB_ATTR_BCN);
        r.flag(DCB_BCN_ATTR_ALL);
        r.nest_end(n);
        CHECK(ask(r) == -EOPNOTSUPP);
    }
    return 0;
}

// The CEE state commands through the driver: DCB state, PFC state, DCBX
// mode (a mode the driver refuses is its answer), the permanent address
// of always 32 bytes.
int cee_state_through_the_driver()
{
    struct {
        int cmd, attr, value, want_reply;
    } sets[] = {
        {DCB_CMD_SSTATE, DCB_ATTR_STATE, 1, 0},
        {DCB_CMD_PFC_SSTATE, DCB_ATTR_PFC_STATE, 1, 0},
        {DCB_CMD_SDCBX, DCB_ATTR_DCBX, DCB_CAP_DCBX_HOST, 1}, // no version bit
        {DCB_CMD_SDCBX, DCB_ATTR_DCBX, DCB_CAP_DCBX_HOST | DCB_CAP_DCBX_VER_CEE, 0},
    };
    for (auto &s : sets) {
        dcb_request r(RTM_SETDCB, s.cmd);
        r.u8_attr(s.attr, (u8)s.value);
        CHECK(reply_u8(r, s.attr, RTM_SETDCB, s.cmd) == s.want_reply);
    }
    struct {
        int cmd, attr, want;
    } gets[] = {
        {DCB_CMD_GSTATE, DCB_ATTR_STATE, 1},
        {DCB_CMD_PFC_GSTATE, DCB_ATTR_PFC_STATE, 1},
        {DCB_CMD_GDCBX, DCB_ATTR_DCBX, DCB_CAP_DCBX_HOST | DCB_CAP_DCBX_VER_CEE},
    };
    for (auto &g : gets) {
        dcb_request r(RTM_GETDCB, g.cmd);
        CHECK(reply_u8(r, g.attr, RTM_GETDCB, g.cmd) == g.want);
    }
    // Back to IEEE mode for the notifications below.
    dcb_request back(RTM_SETDCB, DCB_CMD_SDCBX);
    back.u8_attr(DCB_ATTR_DCBX, DCB_CAP_DCBX_HOST | DCB_CAP_DCBX_VER_IEEE);
    CHECK(reply_u8(back, DCB_ATTR_DCBX, RTM_SETDCB, DCB_CMD_SDCBX) == 0);

    dcb_request perm(RTM_GETDCB, DCB_CMD_GPERM_HWADDR);
    int fd = rtnl();
    answer a = exchange(fd, perm);
    sys_close(fd);
    CHECK(a.err == 0);
    attr addr = top(a.h, DCB_ATTR_PERM_HWADDR);
    CHECK(addr.len == 32);
    CHECK(memcmp(addr.p, PERM_ADDR, 6) == 0);
    for (int i = 6; i < 32; i++)
        CHECK(addr.p[i] == 0);
    return 0;
}

// Priority groups: parameters not given reach the driver as 255; a get
// reports what the request names (one parameter, or all with the ALL
// flags); the other direction is left alone.
int priority_groups()
{
    {
        dcb_request r(RTM_SETDCB, DCB_CMD_PGTX_SCFG);
        struct nlattr *pg = r.nest_start(DCB_ATTR_PG_CFG);
        struct nlattr *tc = r.nest_start(DCB_PG_ATTR_TC_2);
        r.u8_attr(DCB_TC_ATTR_PARAM_PGID, 3);
        r.u8_attr(DCB_TC_ATTR_PARAM_BW_PCT, 40);
        r.nest_end(tc);
        r.u8_attr(DCB_PG_ATTR_BW_ID_3, 60);
        r.nest_end(pg);
        CHECK(reply_u8(r, DCB_ATTR_PG_CFG, RTM_SETDCB, DCB_CMD_PGTX_SCFG) == 0);
    }
    struct {
        int cmd;
        bool all;
        int pgid, up_map, prio, bw_pct, bw3;
    } cases[] = {
        {DCB_CMD_PGTX_GCFG, true, 3, 255, 255, 40, 60},
        {DCB_CMD_PGTX_GCFG, false, 3, -1, -1, -1, -1},
        {DCB_CMD_PGRX_GCFG, true, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        dcb_request r(RTM_GETDCB, c.cmd);
        struct nlattr *pg = r.nest_start(DCB_ATTR_PG_CFG);
        if (c.all) {
            struct nlattr *tc = r.nest_start(DCB_PG_ATTR_TC_ALL);
            r.flag(DCB_TC_ATTR_PARAM_ALL);
            r.nest_end(tc);
            r.flag(DCB_PG_ATTR_BW_ID_ALL);
        } else {
            // A parameter is asked for by naming it (its value unused).
            struct nlattr *tc = r.nest_start(DCB_PG_ATTR_TC_2);
            r.u8_attr(DCB_TC_ATTR_PARAM_PGID, 0);
            r.nest_end(tc);
        }
        r.nest_end(pg);
        int fd = rtnl();
        answer a = exchange(fd, r);
        sys_close(fd);
        if (a.err)
            print_num("dcb: priority groups get gave", a.err);
        CHECK(a.err == 0);
        attr cfg = top(a.h, DCB_ATTR_PG_CFG);
        CHECK(count_in(cfg, DCB_PG_ATTR_TC_0) == (c.all ? 1 : 0));
        attr tc2 = inner(cfg, DCB_PG_ATTR_TC_2);
        CHECK(tc2);
        const struct {
            int type, want;
        } params[] = {{DCB_TC_ATTR_PARAM_PGID, c.pgid},
                      {DCB_TC_ATTR_PARAM_UP_MAPPING, c.up_map},
                      {DCB_TC_ATTR_PARAM_STRICT_PRIO, c.prio},
                      {DCB_TC_ATTR_PARAM_BW_PCT, c.bw_pct}};
        for (auto &p : params) {
            attr v = inner(tc2, p.type);
            CHECK(p.want < 0 ? !v : (v && v.u8v() == p.want));
        }
        attr bw = inner(cfg, DCB_PG_ATTR_BW_ID_3);
        CHECK(c.bw3 < 0 ? !bw : (bw && bw.u8v() == c.bw3));
    }
    return 0;
}

// Capabilities the driver cannot give are left out; numbers of classes
// the driver refuses give EINVAL; PFC per priority set and read back.
int capabilities_classes_and_pfc()
{
    {
        attr cap = get_all(DCB_CMD_GCAP, DCB_ATTR_CAP, DCB_CAP_ATTR_ALL);
        CHECK(cap);
        CHECK(inner(cap, DCB_CAP_ATTR_PG).u8v() == 1);
        CHECK(inner(cap, DCB_CAP_ATTR_PFC).u8v() == 1);
        CHECK(!inner(cap, DCB_CAP_ATTR_DCBX) && !inner(cap, DCB_CAP_ATTR_UP2TC));
    }
    struct {
        int pg;
        int want;
    } numtcs[] = {{9, -EINVAL}, {4, 0}};
    for (auto &c : numtcs) {
        dcb_request r(RTM_SETDCB, DCB_CMD_SNUMTCS);
        struct nlattr *n = r.nest_start(DCB_ATTR_NUMTCS);
        r.u8_attr(DCB_NUMTCS_ATTR_PG, (u8)c.pg);
        r.nest_end(n);
        CHECK(c.want ? ask(r) == c.want : reply_u8(r, DCB_ATTR_NUMTCS, RTM_SETDCB, DCB_CMD_SNUMTCS) == 0);
    }
    {
        attr tcs = get_all(DCB_CMD_GNUMTCS, DCB_ATTR_NUMTCS, DCB_NUMTCS_ATTR_ALL);
        CHECK(inner(tcs, DCB_NUMTCS_ATTR_PG).u8v() == 4 && inner(tcs, DCB_NUMTCS_ATTR_PFC).u8v() == 8);
    }
    {
        dcb_request r(RTM_SETDCB, DCB_CMD_PFC_SCFG);
        struct nlattr *n = r.nest_start(DCB_ATTR_PFC_CFG);
        r.u8_attr(DCB_PFC_UP_ATTR_5, 1);
        r.nest_end(n);
        CHECK(reply_u8(r, DCB_ATTR_PFC_CFG, RTM_SETDCB, DCB_CMD_PFC_SCFG) == 0);
    }
    attr pfc = get_all(DCB_CMD_PFC_GCFG, DCB_ATTR_PFC_CFG, DCB_PFC_UP_ATTR_ALL);
    CHECK(pfc);
    for (int i = 0; i < 8; i++)
        CHECK(inner(pfc, DCB_PFC_UP_ATTR_0 + i).u8v() == (i == 5 ? 1 : 0));
    return 0;
}

// The CEE form of the application table: a priority set, replaced, read,
// and removed by priority 0; an id type above 1 refused.
int cee_applications()
{
    struct {
        int idtype, id, prio; // prio < 0: a get
        int want;             // the reply's value (get: the priority); negative: the error
    } steps[] = {
        {DCB_APP_IDTYPE_ETHTYPE, 0x8906, -1, 0}, {DCB_APP_IDTYPE_ETHTYPE, 0x8906, 3, 0},
        {DCB_APP_IDTYPE_ETHTYPE, 0x8906, -1, 3}, {DCB_APP_IDTYPE_ETHTYPE, 0x8906, 5, 0},
        {DCB_APP_IDTYPE_ETHTYPE, 0x8906, -1, 5}, {DCB_APP_IDTYPE_PORTNUM, 0x8906, -1, 0},
        {DCB_APP_IDTYPE_ETHTYPE, 0x8906, 0, 0},  {DCB_APP_IDTYPE_ETHTYPE, 0x8906, -1, 0},
        {2, 0x8906, -1, -EINVAL},
    };
    for (auto &s : steps) {
        bool get = s.prio < 0;
        dcb_request r(get ? RTM_GETDCB : RTM_SETDCB, get ? DCB_CMD_GAPP : DCB_CMD_SAPP);
        struct nlattr *n = r.nest_start(DCB_ATTR_APP);
        r.u8_attr(DCB_APP_ATTR_IDTYPE, (u8)s.idtype);
        r.u16_attr(DCB_APP_ATTR_ID, (u16)s.id);
        if (!get)
            r.u8_attr(DCB_APP_ATTR_PRIORITY, (u8)s.prio);
        r.nest_end(n);
        int fd = rtnl();
        answer a = exchange(fd, r);
        sys_close(fd);
        if (s.want < 0) {
            CHECK(a.err == s.want);
            continue;
        }
        CHECK(a.err == 0);
        attr app = top(a.h, DCB_ATTR_APP);
        if (get) {
            CHECK(inner(app, DCB_APP_ATTR_IDTYPE).u8v() == s.idtype);
            attr id = inner(app, DCB_APP_ATTR_ID);
            CHECK(id.len == 2 && (id.p[0] | id.p[1] << 8) == s.id);
            CHECK(inner(app, DCB_APP_ATTR_PRIORITY).u8v() == s.want);
        } else {
            CHECK(app.u8v() == s.want);
        }
    }
    return 0;
}

// An IEEE set request with the given records and application entries
// (entry_len bytes each); the reply's value, or the error.
struct ieee_objects {
    const struct ieee_ets *ets = nullptr;
    int ets_len = sizeof(struct ieee_ets);
    const struct ieee_pfc *pfc = nullptr;
    const struct ieee_maxrate *maxrate = nullptr;
    const struct dcb_app *apps = nullptr;
    int napps = 0;
    int entry_len = sizeof(struct dcb_app);
};

int ieee_request(int cmd, const ieee_objects &o)
{
    dcb_request r(RTM_SETDCB, cmd);
    struct nlattr *ieee = r.nest_start(DCB_ATTR_IEEE);
    if (o.ets)
        r.put(DCB_ATTR_IEEE_ETS, o.ets, (size_t)o.ets_len);
    if (o.pfc)
        r.put(DCB_ATTR_IEEE_PFC, o.pfc, sizeof(*o.pfc));
    if (o.maxrate)
        r.put(DCB_ATTR_IEEE_MAXRATE, o.maxrate, sizeof(*o.maxrate));
    if (o.napps) {
        struct nlattr *t = r.nest_start(DCB_ATTR_IEEE_APP_TABLE);
        for (int i = 0; i < o.napps; i++)
            r.put(DCB_ATTR_IEEE_APP, &o.apps[i], (size_t)o.entry_len);
        r.nest_end(t);
    }
    r.nest_end(ieee);
    int fd = rtnl();
    answer a = exchange(fd, r);
    sys_close(fd);
    if (a.err)
        return a.err;
    return top(a.h, DCB_ATTR_IEEE).u8v();
}

// The IEEE state in rbuf: its nest, or none.
attr ieee_state(int fd)
{
    dcb_request r(RTM_GETDCB, DCB_CMD_IEEE_GET);
    answer a = exchange(fd, r);
    if (a.err)
        return attr{};
    return top(a.h, DCB_ATTR_IEEE);
}

// The IEEE records go to the driver and come back whole; the application
// table keeps several priorities per application, refuses a duplicate
// (EEXIST in the reply) and an unknown deletion (ENOENT); a short entry
// or record refuses the request before anything is applied; a record the
// driver refuses stops the request there.
int ieee_objects_and_table()
{
    struct ieee_ets ets = {};
    ets.willing = 1;
    ets.ets_cap = 8;
    for (int i = 0; i < 8; i++) {
        ets.tc_tx_bw[i] = (u8)(10 + i);
        ets.prio_tc[i] = (u8)(7 - i);
        ets.reco_prio_tc[i] = (u8)i;
    }
    struct ieee_pfc pfc = {};
    pfc.pfc_cap = 8;
    pfc.pfc_en = 0x28;
    pfc.delay = 0x1234;
    pfc.requests[7] = 0x1122334455667788ull;
    pfc.indications[0] = 42;
    struct ieee_maxrate maxrate = {};
    maxrate.tc_maxrate[3] = 10000000000ull;
    const struct dcb_app apps[] = {{1, 4, 3260}, {1, 5, 3260}, {1, 4, 3260}};

    ieee_objects all;
    all.ets = &ets;
    all.pfc = &pfc;
    all.maxrate = &maxrate;
    all.apps = apps;
    all.napps = 2;
    CHECK(ieee_request(DCB_CMD_IEEE_SET, all) == 0);

    int fd = rtnl();
    attr st = ieee_state(fd);
    CHECK(st);
    attr e = inner(st, DCB_ATTR_IEEE_ETS);
    CHECK(e.len == (int)sizeof(ets) && memcmp(e.p, &ets, sizeof(ets)) == 0);
    attr p = inner(st, DCB_ATTR_IEEE_PFC);
    CHECK(p.len == (int)sizeof(pfc) && memcmp(p.p, &pfc, sizeof(pfc)) == 0);
    attr m = inner(st, DCB_ATTR_IEEE_MAXRATE);
    CHECK(m.len == (int)sizeof(maxrate) && memcmp(m.p, &maxrate, sizeof(maxrate)) == 0);
    attr table = inner(st, DCB_ATTR_IEEE_APP_TABLE);
    CHECK(count_in(table, DCB_ATTR_IEEE_APP) == 2);
    sys_close(fd);

    struct {
        const char *name;
        int cmd;
        const struct dcb_app *app;
        int entry_len, ets_len;
        bool with_ets;
        int want; // the reply's value, or the error
        int entries_after;
    } steps[] = {
        {"duplicate", DCB_CMD_IEEE_SET, &apps[2], 4, 59, false, (u8)-EEXIST, 2},
        {"short entry", DCB_CMD_IEEE_SET, &apps[0], 2, 59, true, -EINVAL, 2},
        {"short ETS record", DCB_CMD_IEEE_SET, nullptr, 4, 58, true, -ERANGE, 2},
        {"delete one priority", DCB_CMD_IEEE_DEL, &apps[0], 4, 59, false, 0, 1},
        {"delete it again", DCB_CMD_IEEE_DEL, &apps[0], 4, 59, false, (u8)-ENOENT, 1},
        {"short entry to delete", DCB_CMD_IEEE_DEL, &apps[1], 3, 59, false, -EINVAL, 1},
    };
    struct ieee_ets other = ets;
    other.cbs = 1;
    for (auto &s : steps) {
        ieee_objects o;
        if (s.with_ets) {
            o.ets = &other;
            o.ets_len = s.ets_len;
        }
        o.apps = s.app;
        o.napps = s.app ? 1 : 0;
        o.entry_len = s.entry_len;
        int got = ieee_request(s.cmd, o);
        fd = rtnl();
        st = ieee_state(fd);
        int entries = count_in(inner(st, DCB_ATTR_IEEE_APP_TABLE), DCB_ATTR_IEEE_APP);
        e = inner(st, DCB_ATTR_IEEE_ETS);
        bool ets_kept = e.len == (int)sizeof(ets) && memcmp(e.p, &ets, sizeof(ets)) == 0;
        sys_close(fd);
        if (got != s.want || entries != s.entries_after || !ets_kept) {
            print("dcb: ");
            print(s.name);
            print_num(": got", got);
            print_num("entries", entries);
            return 1;
        }
    }
    // The driver refuses this ETS record: the maximum rate after it is
    // not set.
    struct ieee_ets bad = ets;
    bad.willing = 2;
    struct ieee_maxrate zero = {};
    ieee_objects o;
    o.ets = &bad;
    o.maxrate = &zero;
    CHECK(ieee_request(DCB_CMD_IEEE_SET, o) == (u8)-EINVAL);
    fd = rtnl();
    st = ieee_state(fd);
    m = inner(st, DCB_ATTR_IEEE_MAXRATE);
    CHECK(m.len == (int)sizeof(maxrate) && memcmp(m.p, &maxrate, sizeof(maxrate)) == 0);
    sys_close(fd);
    return 0;
}

// Every change reaches RTNLGRP_DCB (23): an IEEE set as the IEEE state,
// a CEE application set as the CEE state, queued before the reply.
int notifications_to_group_23()
{
    int listener = rtnl();
    CHECK(listener >= 0);
    // A port of its own first: the kernel's broadcasts skip port 0.
    CHECK(bind_groups(listener, 0) == 0);
    int group = RTNLGRP_DCB;
    long args[5] = {listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, L(&group), sizeof(group)};
    CHECK(socketcall(SYS_SETSOCKOPT, args) == 0);
    struct {
        int cmd;
        int nest; // the state's form
    } cases[] = {{DCB_CMD_IEEE_SET, DCB_ATTR_IEEE}, {DCB_CMD_SAPP, DCB_ATTR_CEE}, {DCB_CMD_IEEE_DEL, DCB_ATTR_IEEE}};
    for (auto &c : cases) {
        dcb_request r(RTM_SETDCB, c.cmd);
        if (c.cmd == DCB_CMD_SAPP) {
            struct nlattr *n = r.nest_start(DCB_ATTR_APP);
            r.u8_attr(DCB_APP_ATTR_IDTYPE, 1);
            r.u16_attr(DCB_APP_ATTR_ID, 4791);
            r.u8_attr(DCB_APP_ATTR_PRIORITY, 6);
            r.nest_end(n);
        } else {
            struct nlattr *n = r.nest_start(DCB_ATTR_IEEE);
            r.nest_end(n);
        }
        CHECK(ask(r) == 0);
        long n = recv_raw(listener, rbuf, sizeof(rbuf), MSG_DONTWAIT_FLAG);
        if (n < (long)NLMSG_LENGTH(sizeof(struct dcbmsg)))
            print_num("dcb: notification read gave", n);
        CHECK(n >= (long)NLMSG_LENGTH(sizeof(struct dcbmsg)));
        const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
        const struct dcbmsg *m = (const struct dcbmsg *)NLMSG_DATA(h);
        CHECK(h->nlmsg_type == RTM_SETDCB && m->cmd == c.cmd);
        attr name = top(h, DCB_ATTR_IFNAME);
        CHECK(name && streq((const char *)name.p, DEV));
        CHECK(top(h, c.nest));
        CHECK(top(h, DCB_ATTR_DCBX).u8v() == (DCB_CAP_DCBX_HOST | DCB_CAP_DCBX_VER_IEEE));
        if (c.nest == DCB_ATTR_CEE) {
            attr cee = top(h, DCB_ATTR_CEE);
            CHECK(count_in(inner(cee, DCB_ATTR_CEE_APP_TABLE), DCB_ATTR_APP) >= 1);
            // The priority groups set above, every parameter present.
            attr tc2 = inner(inner(cee, DCB_ATTR_CEE_TX_PG), DCB_PG_ATTR_TC_2);
            CHECK(inner(tc2, DCB_TC_ATTR_PARAM_PGID).u8v() == 3 && inner(tc2, DCB_TC_ATTR_PARAM_UP_MAPPING).u8v() == 255);
            CHECK(inner(inner(cee, DCB_ATTR_CEE_PFC), DCB_PFC_UP_ATTR_5).u8v() == 1);
        }
        // Nothing more.
        CHECK(recv_raw(listener, rbuf, sizeof(rbuf), MSG_DONTWAIT_FLAG) == -EAGAIN);
    }
    sys_close(listener);
    return 0;
}

// Malformed requests: attributes running past the message, a name
// without its NUL, a request in unmapped memory.
int bad_input()
{
    {
        dcb_request r(RTM_GETDCB, DCB_CMD_GSTATE);
        struct nlattr *a = (struct nlattr *)(r.buf + NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(struct dcbmsg)));
        a->nla_len = 200; // past the end
        CHECK(ask(r) == -EINVAL);
    }
    {
        dcb_request r(RTM_GETDCB, DCB_CMD_GSTATE, nullptr);
        r.put(DCB_ATTR_IFNAME, DEV, 5); // no NUL
        CHECK(ask(r) == -EINVAL);
    }
    {
        dcb_request r(RTM_SETDCB, DCB_CMD_SSTATE);
        r.put(DCB_ATTR_STATE, nullptr, 0); // u8 of no bytes
        CHECK(ask(r) == -ERANGE);
    }
    int fd = rtnl();
    CHECK(send_raw(fd, (const void *)0xfffff000ul, 64) == -EFAULT);
    sys_close(fd);
    return 0;
}

// An ordinary user reads but does not change.
int unprivileged_user()
{
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            sys_exit(2);
        dcb_request set(RTM_SETDCB, DCB_CMD_SSTATE);
        set.u8_attr(DCB_ATTR_STATE, 0);
        if (ask(set) != -EPERM)
            sys_exit(3);
        dcb_request get(RTM_GETDCB, DCB_CMD_GSTATE);
        sys_exit(reply_u8(get, DCB_ATTR_STATE, RTM_GETDCB, DCB_CMD_GSTATE) == 1 ? 0 : 4);
    }
    CHECK(exited_with(reap(pid), 0));
    return 0;
}

int module_loads() { return load_module() == 0 ? 0 : 1; }

} // namespace

CASES({"module_loads", module_loads}, {"dispatch_errors", dispatch_errors},
      {"cee_state_through_the_driver", cee_state_through_the_driver}, {"priority_groups", priority_groups},
      {"capabilities_classes_and_pfc", capabilities_classes_and_pfc}, {"cee_applications", cee_applications},
      {"ieee_objects_and_table", ieee_objects_and_table}, {"notifications_to_group_23", notifications_to_group_23},
      {"bad_input", bad_input}, {"unprivileged_user", unprivileged_user})
