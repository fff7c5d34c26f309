// The IPv6 order of templates and states on the host: every class in its
// place, equal classes in their given order (the sort is stable), the
// source cleared, and the AH exception among transport states.
#include <gtest/gtest.h>

#include <vector>

#include "host_support.h"

#include "../../net/ipv6/xfrm6_sort.h"

namespace {

struct entry {
    u8 mode;
    u8 proto;
    int tag;
};

// Sorts the entries and answers their tags in the new order.
std::vector<int> order(std::vector<entry> &v, bool states)
{
    std::vector<entry *> src, dst(v.size(), nullptr);
    for (entry &e : v)
        src.push_back(&e);
    if (states)
        xfrm6_sort::by_class(dst.data(), src.data(), (int)v.size(),
                             [](const entry *e) { return xfrm6_sort::state_class(e->mode, e->proto); });
    else
        xfrm6_sort::by_class(dst.data(), src.data(), (int)v.size(),
                             [](const entry *e) { return xfrm6_sort::tmpl_class(e->mode); });
    for (entry *e : src)
        EXPECT_EQ(e, nullptr);
    std::vector<int> tags;
    for (entry *e : dst)
        tags.push_back(e ? e->tag : -1);
    return tags;
}

constexpr u8 ESP = 50, AH = 51, COMP = 108, OTHER_MODE = 7;

TEST(Xfrm6Order, TemplatesByModeStableWithinAClass)
{
    std::vector<entry> v = {{XFRM_MODE_TUNNEL, ESP, 0},   {XFRM_MODE_TRANSPORT, AH, 1},
                            {XFRM_MODE_BEET, ESP, 2},     {XFRM_MODE_ROUTEOPTIMIZATION, 43, 3},
                            {XFRM_MODE_TRANSPORT, ESP, 4}, {OTHER_MODE, ESP, 5},
                            {XFRM_MODE_IN_TRIGGER, ESP, 6}};
    EXPECT_EQ(order(v, false), (std::vector<int>{1, 4, 3, 6, 0, 2, 5}));
}

TEST(Xfrm6Order, AhTransportStatesAfterTheOtherTransportStates)
{
    struct row {
        const char *what;
        std::vector<entry> in;
        std::vector<int> want;
    } rows[] = {
        {"AH before ESP",
         {{XFRM_MODE_TRANSPORT, AH, 0}, {XFRM_MODE_TRANSPORT, ESP, 1}, {XFRM_MODE_TRANSPORT, COMP, 2}},
         {1, 2, 0}},
        {"AH between route optimisation and tunnel",
         {{XFRM_MODE_TUNNEL, ESP, 0}, {XFRM_MODE_TRANSPORT, AH, 1}, {XFRM_MODE_ROUTEOPTIMIZATION, 60, 2}},
         {2, 1, 0}},
        {"other modes last", {{OTHER_MODE, ESP, 0}, {XFRM_MODE_BEET, AH, 1}, {XFRM_MODE_TRANSPORT, ESP, 2}},
         {2, 1, 0}},
        {"one entry", {{XFRM_MODE_TUNNEL, AH, 0}}, {0}},
        {"none", {}, {}},
    };
    for (row &r : rows)
        EXPECT_EQ(order(r.in, true), r.want) << r.what;
}

} // namespace
