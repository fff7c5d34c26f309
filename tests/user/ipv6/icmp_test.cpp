// ICMPv6 as a program on lo sees it, as root and first process: crafted
// packets go in through a packet socket, the host's answers come back on
// it, and /proc/net/snmp6 shows what was counted.
//
// The program is the only one running, so between a case's two readings
// only its own packets move the counters.

#include "pkt6.h"
#include "runtime/ulib.h"

namespace {

using namespace pkt6;

constexpr u16 ECHO_ID = 0x4d2;
constexpr u16 ECHO_SEQ = 7;
constexpr int QUOTE_MAX = 1280 - 40 - 8;

unsigned char g_pkt[4096];

// What one case sends, and what it must get back.
struct icmp_case {
    const char *name;
    int nexthdr;        // of the injected packet: 58 (an echo request) or another value
    size_t payload;     // bytes after the fixed header
    bool bad_checksum;  // flip a bit of the ICMPv6 checksum
    int reply_type;     // ICMPv6 type expected back from the host; 0: nothing at all
    int reply_code;
    u32 reply_word;     // the reply's 32-bit field, host order (pointer, id/seq)
    size_t quote_len;   // bytes of the injected packet the reply carries (errors)
    // Counter changes in this namespace.
    struct {
        const char *name;
        long long delta;
    } counts[6];
};

const icmp_case icmp_cases[] = {
    // The request and the reply both come in on lo: two messages in.
    {"echo_request_answered", 58, 8 + 56, false, 129, 0, (u32)ECHO_ID << 16 | ECHO_SEQ, 0,
     {{"Icmp6InMsgs", 2},
      {"Icmp6InEchos", 1},
      {"Icmp6OutEchoReplies", 1},
      {"Icmp6InEchoReplies", 1},
      {"Icmp6InErrors", 0},
      {"Icmp6OutMsgs", 1}}},
    {"bad_checksum_dropped", 58, 8 + 56, true, 0, 0, 0, 0,
     {{"Icmp6InMsgs", 1},
      {"Icmp6InErrors", 1},
      {"Icmp6InCsumErrors", 1},
      {"Icmp6InEchos", 0},
      {"Icmp6OutMsgs", 0},
      {nullptr, 0}}},
    // An unknown next header in a 2000-byte packet: the error quotes the
    // first 1232 bytes, so that it fits the minimum MTU.
    {"error_quotes_1232_bytes", 253, 2000 - 40, false, 4, 1, 6, QUOTE_MAX,
     {{"Icmp6OutParmProblems", 1},
      {"Icmp6InParmProblems", 1},
      {"Icmp6OutMsgs", 1},
      {"Icmp6OutErrors", 0},
      {nullptr, 0},
      {nullptr, 0}}},
};

size_t build(const icmp_case &c)
{
    const struct in6_addr lo = loopback6();
    unsigned char *body = g_pkt + 40;
    if (c.nexthdr == 58) {
        build_icmp6(body, lo, lo, 128, 0, ECHO_ID, ECHO_SEQ, c.payload - 8);
        if (c.bad_checksum)
            body[2] ^= 0x01;
    } else {
        for (size_t i = 0; i < c.payload; i++)
            body[i] = (unsigned char)(i * 13 + 1);
    }
    ip6_header(g_pkt, c.nexthdr, lo, lo, c.payload);
    return 40 + c.payload;
}

int run_case(void *arg)
{
    const icmp_case &c = *static_cast<const icmp_case *>(arg);
    struct wire w;
    CHECK(open_wire(&w));

    const char *names[7] = {};
    for (int i = 0; i < 6; i++)
        names[i] = c.counts[i].name;
    struct counters cnt;
    counters_start(&cnt, names);

    const size_t len = build(c);
    CHECK(inject(&w, g_pkt, len) == (long)len);
    struct seen s;
    CHECK(settle(&w, &s));

    const struct packet *reply = nullptr;
    for (int i = 0; i < s.count && !reply; i++) {
        const struct packet *p = &s.pkts[i];
        // Whatever comes back besides what was injected is the host's.
        if (p->full_len == len && memcmp(p->data, g_pkt, p->len) == 0)
            continue;
        reply = p;
    }
    if (!c.reply_type) {
        CHECK(!reply);
    } else {
        CHECK(reply);
        const struct ipv6hdr *h = hdr_of(reply);
        CHECK(h->nexthdr == 58);
        const struct icmp6hdr *ih = icmp6_of(reply);
        CHECK(ih->icmp6_type == c.reply_type && ih->icmp6_code == c.reply_code);
        CHECK(n32(ih->icmp6_dataun.un_data32[0]) == c.reply_word);
        const size_t icmp_len = reply->full_len - 40;
        CHECK(n16(h->payload_len) == icmp_len);
        // The checksum holds over the whole message.
        CHECK(reply->len == reply->full_len);
        CHECK(csum6(h->saddr, h->daddr, 58, reply->data + 40, icmp_len) == 0);
        if (c.quote_len) {
            CHECK(icmp_len == 8 + c.quote_len);
            CHECK(memcmp(reply->data + 48, g_pkt, c.quote_len) == 0);
        } else {
            // An echo reply carries the request's body unchanged.
            CHECK(icmp_len == c.payload);
            CHECK(memcmp(reply->data + 48, g_pkt + 48, c.payload - 8) == 0);
        }
    }
    for (int i = 0; i < 6 && c.counts[i].name; i++) {
        const long long d = delta(&cnt, c.counts[i].name);
        if (d != c.counts[i].delta) {
            print(c.counts[i].name);
            print_num(": changed by", d);
        }
        CHECK(d == c.counts[i].delta);
    }
    return 0;
}

int icmp6_cases()
{
    CHECK(proc_ready());
    for (const icmp_case &c : icmp_cases) {
        int st = in_child(run_case, const_cast<icmp_case *>(&c));
        if (!exited_with(st, 0)) {
            print(c.name);
            print_num(": failed at", exit_code(st));
        }
        CHECK(exited_with(st, 0));
    }
    return 0;
}

} // namespace

CASES({"icmp6_cases", icmp6_cases})
