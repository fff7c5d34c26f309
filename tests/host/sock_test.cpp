// Socket-layer arithmetic on the host: the timeval-to-ticks conversion
// of SO_RCVTIMEO/SO_SNDTIMEO (250 ticks a second, partial ticks rounded
// up, the endless limit, refusals), and the control-record writer
// put_cmsg (header and data lengths, the 4-byte padding between
// records, truncation with MSG_CTRUNC, and a fault leaving the buffer
// position alone).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/scm.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/time.h>

extern "C" int sock_set_timeout(long *timeo_p, char *optval, int optlen);

namespace {

int negative_notices;

} // namespace

// The kernel's notice is rate-limited and printed; here it is counted.
extern "C" void sock_warn_negative_timeout(void) { negative_notices++; }

namespace {

struct timeo_case {
    long sec;
    long usec;
    int expect_ret;
    long expect_ticks;
};

TEST(SockSetTimeout, Table)
{
    const timeo_case cases[] = {
        {0, 1, 0, 1},                         // a partial tick is a whole one
        {0, 4000, 0, 1},                      // exactly one tick
        {0, 4001, 0, 2},                      // just over: two
        {1, 0, 0, 250},                       // one second
        {2, 500000, 0, 625},                  // 2.5 s
        {0, 0, 0, MAX_SCHEDULE_TIMEOUT},      // both zero: no limit
        {8589932, 0, 0, 8589932L * 250},      // the last second that fits
        {8589933, 0, 0, MAX_SCHEDULE_TIMEOUT}, // from here on: no limit
        {-1, 0, 0, 0},                        // negative: no wait at all
        {0, 1000000, -EDOM, 12345},           // microseconds out of range
        {0, -1, -EDOM, 12345},
    };
    for (const timeo_case &c : cases) {
        timeval tv{c.sec, c.usec};
        long ticks = 12345;
        int r = sock_set_timeout(&ticks, reinterpret_cast<char *>(&tv), sizeof(tv));
        EXPECT_EQ(r, c.expect_ret) << c.sec << "." << c.usec;
        EXPECT_EQ(ticks, c.expect_ticks) << c.sec << "." << c.usec;
    }
}

TEST(SockSetTimeout, NegativeSecondsGiveTheNotice)
{
    negative_notices = 0;
    timeval tv{-5, 0};
    long ticks = 7;
    EXPECT_EQ(sock_set_timeout(&ticks, reinterpret_cast<char *>(&tv), sizeof(tv)), 0);
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(negative_notices, 1);
}

TEST(SockSetTimeout, ShortOptionAndFault)
{
    timeval tv{1, 0};
    long ticks = 9;
    EXPECT_EQ(sock_set_timeout(&ticks, reinterpret_cast<char *>(&tv), sizeof(tv) - 1), -EINVAL);
    EXPECT_EQ(ticks, 9);
    {
        host_user_hole hole(&tv, sizeof(tv));
        EXPECT_EQ(sock_set_timeout(&ticks, reinterpret_cast<char *>(&tv), sizeof(tv)), -EFAULT);
    }
    EXPECT_EQ(ticks, 9);
}

// A control buffer and the message that points into it.
struct control {
    alignas(8) unsigned char buf[128];
    msghdr msg{};
    explicit control(size_t len)
    {
        memset(buf, 0xee, sizeof(buf));
        msg.msg_control = buf;
        msg.msg_controllen = len;
    }
    size_t used() const { return static_cast<size_t>(static_cast<unsigned char *>(msg.msg_control) - buf); }
    cmsghdr header(size_t at) const
    {
        cmsghdr h;
        memcpy(&h, buf + at, sizeof(h));
        return h;
    }
};

TEST(PutCmsg, RecordsArePaddedToFourBytes)
{
    control c(64);
    unsigned char five[5] = {1, 2, 3, 4, 5};
    int drops = 7;
    ASSERT_EQ(put_cmsg(&c.msg, SOL_SOCKET, SCM_WIFI_STATUS, 5, five), 0);
    EXPECT_EQ(c.header(0).cmsg_len, 12u + 5);
    EXPECT_EQ(c.header(0).cmsg_level, SOL_SOCKET);
    EXPECT_EQ(c.header(0).cmsg_type, SCM_WIFI_STATUS);
    EXPECT_EQ(memcmp(c.buf + 12, five, 5), 0);
    EXPECT_EQ(c.used(), 20u); // 12 + 8
    EXPECT_EQ(c.msg.msg_controllen, 44u);
    ASSERT_EQ(put_cmsg(&c.msg, SOL_SOCKET, SO_RXQ_OVFL, 4, &drops), 0);
    EXPECT_EQ(c.header(20).cmsg_len, 16u);
    EXPECT_EQ(c.used(), 36u);
    EXPECT_EQ(c.msg.msg_flags & MSG_CTRUNC, 0u);
}

TEST(PutCmsg, TruncatedRecordTakesWhatIsLeft)
{
    // 16 bytes of room for a 24-byte time-stamping record.
    control c(16);
    unsigned char stamps[24];
    for (unsigned i = 0; i < sizeof(stamps); i++)
        stamps[i] = (unsigned char)i;
    ASSERT_EQ(put_cmsg(&c.msg, SOL_SOCKET, SCM_TIMESTAMPING, 24, stamps), 0);
    EXPECT_EQ(c.header(0).cmsg_len, 16u);
    EXPECT_EQ(memcmp(c.buf + 12, stamps, 4), 0);
    EXPECT_EQ(c.buf[16], 0xee); // nothing past the room
    EXPECT_NE(c.msg.msg_flags & MSG_CTRUNC, 0u);
    EXPECT_EQ(c.msg.msg_controllen, 0u);
    EXPECT_EQ(c.used(), 16u);
}

TEST(PutCmsg, NoRoomForAHeader)
{
    int v = 1;
    for (size_t room : {size_t(0), size_t(11)}) {
        control c(room);
        ASSERT_EQ(put_cmsg(&c.msg, SOL_SOCKET, SCM_TIMESTAMP, 4, &v), 0);
        EXPECT_NE(c.msg.msg_flags & MSG_CTRUNC, 0u);
        EXPECT_EQ(c.used(), 0u);
        EXPECT_EQ(c.msg.msg_controllen, room);
        EXPECT_EQ(c.buf[0], 0xee);
    }
    control none(0);
    none.msg.msg_control = nullptr;
    none.msg.msg_controllen = 64;
    ASSERT_EQ(put_cmsg(&none.msg, SOL_SOCKET, SCM_TIMESTAMP, 4, &v), 0);
    EXPECT_NE(none.msg.msg_flags & MSG_CTRUNC, 0u);
}

TEST(PutCmsg, LastRecordPaddingIsCutToTheBuffer)
{
    // 12 + 5 fits in 18 bytes, its padded space (20) does not.
    control c(18);
    unsigned char five[5] = {};
    ASSERT_EQ(put_cmsg(&c.msg, SOL_SOCKET, SCM_WIFI_STATUS, 5, five), 0);
    EXPECT_EQ(c.msg.msg_flags & MSG_CTRUNC, 0u);
    EXPECT_EQ(c.used(), 18u);
    EXPECT_EQ(c.msg.msg_controllen, 0u);
}

TEST(PutCmsg, FaultLeavesThePositionAlone)
{
    control c(64);
    int v = 3;
    host_user_hole hole(c.buf + 12, 4);
    EXPECT_EQ(put_cmsg(&c.msg, SOL_SOCKET, SO_RXQ_OVFL, 4, &v), -EFAULT);
    EXPECT_EQ(c.used(), 0u);
    EXPECT_EQ(c.msg.msg_controllen, 64u);
}

} // namespace
