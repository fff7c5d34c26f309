// TCP option parsing over a table of option areas, good and malformed
// (bad sizes, options running past the header, MSS 0, window scale above
// 14, SACK blocks, Fast Open cookies), the MD5 option lookup, the aligned
// timestamp fast form, and the PAWS verdicts on timestamp ages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"

#include "kernel_widths.h"

#include "../../net/ipv4/tcp_options.cpp"

namespace {

// A segment whose header carries `opts` (padded with EOL to a multiple of
// four; `doff_words` overrides the data offset), with `tail` bytes placed
// after the header where no parser may look.
struct segment {
    alignas(8) unsigned char buf[128] = {};
    struct sk_buff skb {};

    segment(const std::vector<u8> &opts, bool syn, int doff_words = -1, const std::vector<u8> &tail = {})
    {
        memset(&skb, 0, sizeof(skb));
        skb.head = buf;
        skb.data = buf;
        skb.transport_header = 0;
        auto *th = (struct tcphdr *)buf;
        size_t optlen = (opts.size() + 3) & ~size_t{3};
        memcpy(buf + 20, opts.data(), opts.size());
        memcpy(buf + 20 + optlen, tail.data(), tail.size());
        th->doff = doff_words >= 0 ? doff_words : (unsigned short)((20 + optlen) / 4);
        th->syn = syn;
        th->ack = !syn;
    }
    const struct tcphdr *th() const { return (const struct tcphdr *)buf; }
};

std::vector<u8> be32(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<u8> ts_opt(u32 val, u32 ecr) { return cat({{8, 10}, be32(val), be32(ecr)}); }

constexpr int KEEP = -2; // field expected unchanged from the starting record

struct option_case {
    const char *name;
    std::vector<u8> opts;
    bool syn;
    int estab;
    // the record before parsing
    u16 user_mss;
    u8 tstamp_ok;
    u8 sack_ok;
    // expectations
    int mss_clamp;   // KEEP: stays 1000
    int wscale;      // -1: no window scaling seen
    int saw_tstamp;
    u32 tsval, tsecr;
    int sack_ok_out;
    int sacked_off;  // the SACK option's offset from the header start, 0 none
    int foc_len;     // KEEP: cookie untouched (starts at 99)
    int doff_words = -1;
    std::vector<u8> tail = {};
};

const std::vector<option_case> &option_cases()
{
    static const std::vector<option_case> cases = {
        {"syn_mss_wscale_sackperm_ts",
         cat({{2, 4, 0x05, 0xb4}, {4, 2}, ts_opt(0x11223344, 0), {1, 3, 3, 7}}), true, 0, 0, 0, 0,
         1460, 7, 1, 0x11223344, 0, 1, 0, KEEP},
        {"mss_zero_ignored", {2, 4, 0, 0}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"mss_limited_by_user_mss", {2, 4, 0x05, 0xb4}, true, 0, 536, 0, 0, 536, -1, 0, 0, 0, 0, 0, KEEP},
        {"user_mss_above_peer_keeps_peer", {2, 4, 0x02, 0x00}, true, 0, 1400, 0, 0, 512, -1, 0, 0, 0, 0, 0, KEEP},
        {"mss_needs_syn", {2, 4, 0x05, 0xb4}, false, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"mss_ignored_when_established", {2, 4, 0x05, 0xb4}, true, 1, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"mss_wrong_size_skipped", {2, 5, 0x05, 0xb4, 0, 1, 3, 3, 2}, true, 0, 0, 0, 0, KEEP, 2, 0, 0, 0, 0, 0,
         KEEP},
        {"wscale_15_clamped_to_14", {1, 3, 3, 15}, true, 0, 0, 0, 0, KEEP, 14, 0, 0, 0, 0, 0, KEEP},
        {"wscale_255_clamped_to_14", {1, 3, 3, 255}, true, 0, 0, 0, 0, KEEP, 14, 0, 0, 0, 0, 0, KEEP},
        {"wscale_14_kept", {1, 3, 3, 14}, true, 0, 0, 0, 0, KEEP, 14, 0, 0, 0, 0, 0, KEEP},
        {"size_below_two_ends_walk", cat({{3, 1}, {2, 4, 0x05, 0xb4}}), true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0,
         KEEP},
        {"size_past_header_ends_walk", cat({{2, 4, 0x02, 0x18}, {8, 10, 1, 2, 3, 4}}), true, 0, 0, 0, 0, 536, -1, 0,
         0, 0, 0, 0, KEEP},
        {"lone_kind_at_end", {1, 1, 1, 8}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"eol_ends_walk", cat({{0}, {1, 1, 1}, {2, 4, 0x05, 0xb4}}), true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"option_after_data_offset_unseen", {1, 1, 1, 1}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP, -1,
         {2, 4, 0x05, 0xb4}},
        {"unknown_kind_skipped_by_size", cat({{77, 6, 9, 9, 9, 9}, {2, 4, 0x05, 0xb4}}), true, 0, 0, 0, 0, 1460, -1,
         0, 0, 0, 0, 0, KEEP},
        {"timestamp_established_needs_tstamp_ok", ts_opt(5, 6), false, 1, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"timestamp_established_negotiated", cat({{1, 1}, ts_opt(0xfffffffe, 0x80000000)}), false, 1, 0, 1, 0,
         KEEP, -1, 1, 0xfffffffe, 0x80000000, 0, 0, KEEP},
        {"timestamp_wrong_size", {8, 8, 1, 2, 3, 4, 5, 6}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"sack_perm_resets_dsack_bits", {4, 2}, true, 0, 0, 0, 1, KEEP, -1, 0, 0, 0, 1, 0, KEEP},
        {"sack_perm_needs_syn", {4, 2}, false, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        // SACK blocks are only located; 1 to 4 blocks take 10 to 34 bytes.
        {"sack_one_block", cat({{1, 1, 5, 10}, be32(100), be32(200)}), false, 1, 0, 0, 1, KEEP, -1, 0, 0, 0, 1, 22,
         KEEP},
        {"sack_two_blocks", cat({{1, 1, 5, 18}, be32(1), be32(2), be32(3), be32(4)}), false, 1, 0, 0, 1, KEEP, -1, 0,
         0, 0, 1, 22, KEEP},
        {"sack_three_blocks_after_ts",
         cat({{1, 1}, ts_opt(1, 2), {1, 1, 5, 26}, be32(1), be32(2), be32(3), be32(4), be32(5), be32(6)}), false, 1,
         0, 1, 1, KEEP, -1, 1, 1, 2, 1, 34, KEEP},
        {"sack_four_blocks",
         cat({{1, 1, 5, 34}, be32(1), be32(2), be32(3), be32(4), be32(5), be32(6), be32(7), be32(8)}), false, 1, 0,
         0, 1, KEEP, -1, 0, 0, 0, 1, 22, KEEP},
        {"sack_not_2_plus_8n", cat({{1, 1, 5, 14}, be32(1), be32(2), {0, 0, 0, 0}}), false, 1, 0, 0, 1, KEEP, -1, 0,
         0, 0, 1, 0, KEEP},
        {"sack_without_negotiation", cat({{1, 1, 5, 10}, be32(100), be32(200)}), false, 1, 0, 0, 0, KEEP, -1, 0, 0,
         0, 0, 0, KEEP},
        {"sack_header_only", {1, 1, 5, 2}, false, 1, 0, 0, 1, KEEP, -1, 0, 0, 0, 1, 0, KEEP},
        {"md5_skipped_by_parser", cat({{1, 1, 19, 18}, std::vector<u8>(16, 0xaa), {2, 4, 0x05, 0xb4}}), true, 0, 0,
         0, 0, 1460, -1, 0, 0, 0, 0, 0, KEEP},
        {"fastopen_request", {254, 4, 0xf9, 0x89}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, 0},
        {"fastopen_two_byte_cookie_invalid", {254, 6, 0xf9, 0x89, 1, 2}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0,
         -1},
        {"fastopen_eight_byte_cookie", cat({{254, 12, 0xf9, 0x89}, std::vector<u8>(8, 0x5a)}), true, 0, 0, 0, 0,
         KEEP, -1, 0, 0, 0, 0, 0, 8},
        {"fastopen_sixteen_byte_cookie", cat({{254, 20, 0xf9, 0x89}, std::vector<u8>(16, 0x5a)}), true, 0, 0, 0, 0,
         KEEP, -1, 0, 0, 0, 0, 0, 16},
        {"fastopen_odd_length_ignored", {254, 7, 0xf9, 0x89, 1, 2, 3}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0,
         KEEP},
        {"fastopen_needs_syn", {254, 4, 0xf9, 0x89}, false, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"fastopen_wrong_magic", {254, 4, 0xf9, 0x88}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        {"fastopen_too_short_for_magic", {254, 2, 1, 1}, true, 0, 0, 0, 0, KEEP, -1, 0, 0, 0, 0, 0, KEEP},
        // 18-byte cookie: too long for the record, invalid rather than truncated
        {"fastopen_cookie_too_long", cat({{254, 22, 0xf9, 0x89}, std::vector<u8>(18, 1)}), true, 0, 0, 0, 0, KEEP, -1,
         0, 0, 0, 0, 0, -1},
        // The data offset claims 60 bytes of header: every option byte
        // beyond what is written is zero, which is EOL.
        {"largest_header", {2, 4, 0x05, 0xb4}, true, 0, 0, 0, 0, 1460, -1, 0, 0, 0, 0, 0, KEEP, 15},
    };
    return cases;
}

class TcpOptionTable : public ::testing::TestWithParam<option_case> {};

TEST_P(TcpOptionTable, Parses)
{
    const option_case &c = GetParam();
    segment seg(c.opts, c.syn, c.doff_words, c.tail);

    struct tcp_options_received rx {};
    rx.mss_clamp = 1000;
    rx.user_mss = c.user_mss;
    rx.tstamp_ok = c.tstamp_ok;
    rx.sack_ok = c.sack_ok ? (TCP_SACK_SEEN | TCP_DSACK_SEEN) : 0;
    rx.dsack = 1;
    rx.num_sacks = 3;
    rx.saw_tstamp = 1; // left over from an earlier segment
    struct tcp_fastopen_cookie foc {};
    foc.len = 99;
    TCP_SKB_CB(&seg.skb)->sacked = 0;

    tcp_parse_options(&seg.skb, &rx, c.estab, &foc);

    EXPECT_EQ(rx.mss_clamp, c.mss_clamp == KEEP ? 1000 : c.mss_clamp);
    if (c.wscale < 0) {
        EXPECT_EQ(rx.wscale_ok, 0);
    } else {
        EXPECT_EQ(rx.wscale_ok, 1);
        EXPECT_EQ(rx.snd_wscale, c.wscale);
    }
    EXPECT_EQ(rx.saw_tstamp, c.saw_tstamp);
    if (c.saw_tstamp) {
        EXPECT_EQ(rx.rcv_tsval, c.tsval);
        EXPECT_EQ(rx.rcv_tsecr, c.tsecr);
    }
    if (c.sack_ok_out && c.syn && !c.estab) {
        // SACK-permitted on a SYN: SACK only (no D-SACK seen yet), the
        // send side's SACK state cleared
        EXPECT_EQ(rx.sack_ok, TCP_SACK_SEEN);
        EXPECT_EQ(rx.dsack, 0);
        EXPECT_EQ(rx.num_sacks, 0);
    } else {
        EXPECT_EQ(rx.sack_ok != 0, c.sack_ok_out != 0);
    }
    EXPECT_EQ(TCP_SKB_CB(&seg.skb)->sacked, c.sacked_off);
    EXPECT_EQ(foc.len, c.foc_len == KEEP ? 99 : c.foc_len);
    if (c.foc_len > 0) {
        EXPECT_EQ(foc.val[c.foc_len - 1], c.opts[4 + c.foc_len - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpOptionTable, ::testing::ValuesIn(option_cases()),
                         [](const ::testing::TestParamInfo<option_case> &i) { return std::string(i.param.name); });

// The settings switch the SYN options off, and a SYN without them leaves
// the negotiated state as it was.
TEST(TcpOptions, SettingsDisableSynOptions)
{
    segment seg(cat({{1, 3, 3, 7}, {4, 2}, ts_opt(1, 0)}), true);
    sysctl_tcp_window_scaling = 0;
    sysctl_tcp_sack = 0;
    sysctl_tcp_timestamps = 0;
    struct tcp_options_received rx {};
    tcp_parse_options(&seg.skb, &rx, 0, nullptr);
    sysctl_tcp_window_scaling = 1;
    sysctl_tcp_sack = 1;
    sysctl_tcp_timestamps = 1;
    EXPECT_EQ(rx.wscale_ok, 0);
    EXPECT_EQ(rx.sack_ok, 0);
    EXPECT_EQ(rx.saw_tstamp, 0);
}

struct md5_case {
    const char *name;
    std::vector<u8> opts;
    int digest_at; // offset from the header start, -1: none
};

TEST(TcpOptions, Md5Lookup)
{
    const std::vector<md5_case> cases = {
        {"after_nops", cat({{1, 1, 19, 18}, std::vector<u8>(16, 7)}), 24},
        {"after_timestamp", cat({{1, 1}, ts_opt(1, 2), {19, 18}, std::vector<u8>(16, 7)}), 34},
        {"wrong_size", cat({{1, 1, 19, 17}, std::vector<u8>(15, 7)}), -1},
        {"area_too_small", {19, 18, 1, 2, 3, 4, 5, 6}, -1},
        {"after_eol", cat({{0, 1, 19, 18}, std::vector<u8>(16, 7)}), -1},
        {"bad_size_before", cat({{5, 1, 19, 18}, std::vector<u8>(16, 7)}), -1},
        {"runs_past_header", cat({{1, 1, 1, 1, 19, 18}, std::vector<u8>(14, 7)}), -1},
    };
    for (const auto &c : cases) {
        segment seg(c.opts, true);
        const u8 *d = tcp_parse_md5sig_option(seg.th());
        if (c.digest_at < 0) {
            EXPECT_EQ(d, nullptr) << c.name;
        } else {
            EXPECT_EQ(d, seg.buf + c.digest_at) << c.name;
        }
    }
}

// The fast form takes NOP, NOP, timestamp in a 32-byte header, and hands
// everything else to the full walk; the echo loses the socket's offset.
TEST(TcpOptions, FastParse)
{
    struct tcp_sock tp;
    memset(&tp, 0, sizeof(tp));
    tp.rx_opt.tstamp_ok = 1;
    tp.tsoffset = 100;

    segment aligned(cat({{1, 1}, ts_opt(500, 1100)}), false);
    EXPECT_TRUE(tcp_parse_aligned_timestamp(&tp, aligned.th()));
    EXPECT_TRUE(tcp_fast_parse_options(&aligned.skb, aligned.th(), &tp));
    EXPECT_EQ(tp.rx_opt.saw_tstamp, 1);
    EXPECT_EQ(tp.rx_opt.rcv_tsval, 500u);
    EXPECT_EQ(tp.rx_opt.rcv_tsecr, 1000u);

    segment zero_echo(cat({{1, 1}, ts_opt(501, 0)}), false);
    EXPECT_TRUE(tcp_fast_parse_options(&zero_echo.skb, zero_echo.th(), &tp));
    EXPECT_EQ(tp.rx_opt.rcv_tsecr, 0u);

    // Same bytes, other order: the walk finds it and subtracts the offset.
    segment unaligned(cat({ts_opt(502, 1200), {1, 1}}), false);
    EXPECT_FALSE(tcp_parse_aligned_timestamp(&tp, unaligned.th()));
    EXPECT_TRUE(tcp_fast_parse_options(&unaligned.skb, unaligned.th(), &tp));
    EXPECT_EQ(tp.rx_opt.rcv_tsval, 502u);
    EXPECT_EQ(tp.rx_opt.rcv_tsecr, 1100u);

    segment bare({}, false);
    EXPECT_FALSE(tcp_fast_parse_options(&bare.skb, bare.th(), &tp));
    EXPECT_EQ(tp.rx_opt.saw_tstamp, 0);
}

struct paws_case {
    const char *name;
    u32 ts_recent;
    u32 rcv_tsval;
    long stamp_age; // seconds before now that ts_recent was stored
    int paws_win;
    bool check;       // tcp_paws_check
    bool reject;      // tcp_paws_reject, rst 0
    bool reject_rst;  // tcp_paws_reject, rst 1
};

TEST(TcpPaws, Verdicts)
{
    constexpr long DAY = 24 * 60 * 60;
    const std::vector<paws_case> cases = {
        {"newer", 1000, 1001, 10, 0, true, false, false},
        {"equal", 1000, 1000, 10, 0, true, false, false},
        {"one_older_window_0", 1000, 999, 10, 0, false, true, true},
        {"one_older_window_1", 1000, 999, 10, 1, true, true, true},
        {"across_wrap_newer", 0xfffffff0, 0x10, 10, 0, true, false, false},
        {"across_wrap_older", 0x10, 0xfffffff0, 10, 0, false, true, true},
        {"older_but_recent_is_zero", 0, 0x80000001, 10, 0, true, false, false},
        {"stamp_23_days_old", 1000, 10, 23 * DAY, 0, false, true, false},
        {"stamp_25_days_old", 1000, 10, 25 * DAY, 0, true, false, false},
        {"rst_within_msl", 1000, 10, 30, 0, false, true, true},
        {"rst_after_msl", 1000, 10, 90, 0, false, true, false},
    };
    for (const auto &c : cases) {
        struct tcp_options_received rx {};
        rx.ts_recent = c.ts_recent;
        rx.rcv_tsval = c.rcv_tsval;
        rx.ts_recent_stamp = (long)get_seconds() - c.stamp_age;
        EXPECT_EQ(tcp_paws_check(&rx, c.paws_win), c.check) << c.name;
        EXPECT_EQ(tcp_paws_reject(&rx, 0), c.reject) << c.name;
        EXPECT_EQ(tcp_paws_reject(&rx, 1), c.reject_rst) << c.name;
    }
}

// An old timestamp on a pure duplicate ACK within one RTO is reordering,
// not an old duplicate; with data, or far older, it is discarded.
TEST(TcpPaws, DisorderedAckSpared)
{
    struct tcp_sock tp;
    memset(&tp, 0, sizeof(tp));
    auto *sk = (struct sock *)&tp;
    tp.inet_conn.icsk_rto = 250; // 1 s: 1024 timestamp units
    tp.rcv_nxt = 5000;
    tp.snd_una = 9000;
    tp.snd_wl1 = 5000;
    tp.snd_wnd = 65535;
    tp.rx_opt.ts_recent = 100000;
    tp.rx_opt.ts_recent_stamp = (long)get_seconds();

    struct row {
        const char *name;
        u32 tsval;
        u32 seq, end_seq, ack;
        u16 window;
        bool discard;
    };
    const std::vector<row> rows = {
        {"in_order_timestamp", 100000, 5000, 5000, 9000, 65535, false},
        {"dup_ack_slightly_old", 99500, 5000, 5000, 9000, 65535, false},
        {"dup_ack_one_rto_old", 100000 - 1024, 5000, 5000, 9000, 65535, false},
        {"dup_ack_beyond_rto", 100000 - 1025, 5000, 5000, 9000, 65535, true},
        {"old_with_data", 99500, 5000, 5100, 9000, 65535, true},
        {"old_acking_new_data", 99500, 5000, 5000, 9100, 65535, true},
        {"old_same_window", 99500, 5000, 5000, 9000, 65535, false},
        {"old_smaller_window", 99500, 5000, 5000, 9000, 65535 - 1, false},
        {"old_seq_not_rcv_nxt", 99500, 4000, 4000, 9000, 65535, true},
    };
    for (const auto &r : rows) {
        segment seg({1, 1, 1, 1}, false);
        auto *th = (struct tcphdr *)seg.buf;
        th->window = cpu_to_be16(r.window);
        struct tcp_skb_cb *cb = TCP_SKB_CB(&seg.skb);
        cb->seq = r.seq;
        cb->end_seq = r.end_seq;
        cb->ack_seq = r.ack;
        tp.rx_opt.rcv_tsval = r.tsval;
        EXPECT_EQ(tcp_paws_discard(sk, &seg.skb), r.discard) << r.name;
    }
    // A window update is no duplicate: the same old segment is discarded
    // once it would grow the window.
    tp.snd_wnd = 1000;
    segment seg({1, 1, 1, 1}, false);
    ((struct tcphdr *)seg.buf)->window = cpu_to_be16(2000);
    TCP_SKB_CB(&seg.skb)->seq = TCP_SKB_CB(&seg.skb)->end_seq = 5000;
    TCP_SKB_CB(&seg.skb)->ack_seq = 9000;
    tp.rx_opt.rcv_tsval = 99500;
    EXPECT_TRUE(tcp_paws_discard(sk, &seg.skb));
}

// ts_recent moves only for a timestamped segment that starts at or
// before the last window edge we advertised and passes PAWS.
TEST(TcpPaws, ReplaceTsRecent)
{
    struct row {
        const char *name;
        bool saw;
        u32 seq;
        u32 tsval;
        bool stored;
    };
    const std::vector<row> rows = {
        {"in_order_newer", true, 7000, 2000, true},
        {"before_rcv_wup", true, 6500, 2000, true},
        {"equal_value", true, 7000, 1000, true},
        {"beyond_rcv_wup", true, 7001, 2000, false},
        {"older_value", true, 7000, 999, false},
        {"no_timestamp", false, 7000, 2000, false},
        {"before_rcv_wup_across_wrap", true, 0xfffffff0, 2000, true},
        {"far_beyond_rcv_wup", true, 7000 + 0x10000, 2000, false},
    };
    for (const auto &r : rows) {
        struct tcp_sock tp;
        memset(&tp, 0, sizeof(tp));
        tp.rcv_wup = r.seq == 0xfffffff0 ? 0x10 : 7000;
        // The stamp is taken from the clock as it stands: tests before this
        // one in the same process may have set it anywhere, and a stamp 24
        // days old would let the older value through.
        long now = (long)get_seconds();
        tp.rx_opt.ts_recent = 1000;
        tp.rx_opt.ts_recent_stamp = now;
        tp.rx_opt.saw_tstamp = r.saw;
        tp.rx_opt.rcv_tsval = r.tsval;
        tcp_replace_ts_recent(&tp, r.seq);
        EXPECT_EQ(tp.rx_opt.ts_recent, r.stored ? r.tsval : 1000u) << r.name;
        EXPECT_GE(tp.rx_opt.ts_recent_stamp, now) << r.name;
    }
}

TEST(TcpSequence, WrapSafeComparisons)
{
    EXPECT_TRUE(before(0xfffffff0u, 0x10u));
    EXPECT_TRUE(after(0x10u, 0xfffffff0u));
    EXPECT_FALSE(before(5u, 5u));
    EXPECT_TRUE(between(0xfffffffeu, 0xfffffff0u, 0x10u));
    EXPECT_TRUE(between(0x5u, 0xfffffff0u, 0x10u));
    EXPECT_FALSE(between(0x11u, 0xfffffff0u, 0x10u));
    EXPECT_FALSE(between(0xffffffefu, 0xfffffff0u, 0x10u));
    EXPECT_TRUE(between(7u, 7u, 7u));
}

} // namespace
