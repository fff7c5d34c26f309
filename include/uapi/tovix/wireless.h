// Wireless extensions as user space sees them: the ioctl commands
// 0x8B00-0x8BFF on any socket with their `iwreq` argument, the records a
// pointer argument carries, and the event format found in the wireless
// attribute of routing-netlink link messages.  i386 layouts; native order.
#pragma once

#include <cstdint>

#include <uapi/tovix/socket.h>

#define WIRELESS_EXT 22

// ---- Commands.  Even numbers set, odd ones get.
#define SIOCSIWCOMMIT 0x8B00
#define SIOCGIWNAME 0x8B01
#define SIOCSIWNWID 0x8B02
#define SIOCGIWNWID 0x8B03
#define SIOCSIWFREQ 0x8B04
#define SIOCGIWFREQ 0x8B05
#define SIOCSIWMODE 0x8B06
#define SIOCGIWMODE 0x8B07
#define SIOCSIWSENS 0x8B08
#define SIOCGIWSENS 0x8B09
#define SIOCSIWRANGE 0x8B0A
#define SIOCGIWRANGE 0x8B0B
#define SIOCSIWPRIV 0x8B0C
#define SIOCGIWPRIV 0x8B0D
#define SIOCSIWSTATS 0x8B0E
#define SIOCGIWSTATS 0x8B0F
#define SIOCSIWSPY 0x8B10
#define SIOCGIWSPY 0x8B11
#define SIOCSIWTHRSPY 0x8B12
#define SIOCGIWTHRSPY 0x8B13
#define SIOCSIWAP 0x8B14
#define SIOCGIWAP 0x8B15
#define SIOCSIWMLME 0x8B16
#define SIOCGIWAPLIST 0x8B17
#define SIOCSIWSCAN 0x8B18
#define SIOCGIWSCAN 0x8B19
#define SIOCSIWESSID 0x8B1A
#define SIOCGIWESSID 0x8B1B
#define SIOCSIWNICKN 0x8B1C
#define SIOCGIWNICKN 0x8B1D
#define SIOCSIWRATE 0x8B20
#define SIOCGIWRATE 0x8B21
#define SIOCSIWRTS 0x8B22
#define SIOCGIWRTS 0x8B23
#define SIOCSIWFRAG 0x8B24
#define SIOCGIWFRAG 0x8B25
#define SIOCSIWTXPOW 0x8B26
#define SIOCGIWTXPOW 0x8B27
#define SIOCSIWRETRY 0x8B28
#define SIOCGIWRETRY 0x8B29
#define SIOCSIWENCODE 0x8B2A
#define SIOCGIWENCODE 0x8B2B
#define SIOCSIWPOWER 0x8B2C
#define SIOCGIWPOWER 0x8B2D
#define SIOCSIWGENIE 0x8B30
#define SIOCGIWGENIE 0x8B31
#define SIOCSIWAUTH 0x8B32
#define SIOCGIWAUTH 0x8B33
#define SIOCSIWENCODEEXT 0x8B34
#define SIOCGIWENCODEEXT 0x8B35
#define SIOCSIWPMKSA 0x8B36

// Driver-defined commands.
#define SIOCIWFIRSTPRIV 0x8BE0
#define SIOCIWLASTPRIV 0x8BFF

// Events only (never ioctls).
#define IWEVTXDROP 0x8C00
#define IWEVQUAL 0x8C01
#define IWEVCUSTOM 0x8C02
#define IWEVREGISTERED 0x8C03
#define IWEVEXPIRED 0x8C04
#define IWEVGENIE 0x8C05
#define IWEVMICHAELMICFAILURE 0x8C06
#define IWEVASSOCREQIE 0x8C07
#define IWEVASSOCRESPIE 0x8C08
#define IWEVPMKIDCAND 0x8C09
#define IWEVFIRST 0x8C00

#define IW_ESSID_MAX_SIZE 32
#define IW_MAX_SPY 8

// Private argument words: a count, a fixed-size bit, a type.
#define IW_PRIV_TYPE_MASK 0x7000
#define IW_PRIV_TYPE_NONE 0x0000
#define IW_PRIV_TYPE_BYTE 0x1000
#define IW_PRIV_TYPE_CHAR 0x2000
#define IW_PRIV_TYPE_INT 0x4000
#define IW_PRIV_TYPE_FLOAT 0x5000
#define IW_PRIV_TYPE_ADDR 0x6000
#define IW_PRIV_SIZE_FIXED 0x0800
#define IW_PRIV_SIZE_MASK 0x07FF

// `iw_quality.updated` bits.
#define IW_QUAL_QUAL_UPDATED 0x01
#define IW_QUAL_LEVEL_UPDATED 0x02
#define IW_QUAL_NOISE_UPDATED 0x04
#define IW_QUAL_ALL_UPDATED 0x07
#define IW_QUAL_DBM 0x08

#ifdef __cplusplus
extern "C" {
#endif

struct iw_point {
    void *pointer;   // user address of the tokens
    uint16_t length; // in tokens
    uint16_t flags;
};

struct iw_param {
    int32_t value;
    uint8_t fixed;
    uint8_t disabled;
    uint16_t flags;
};

struct iw_freq {
    int32_t m;
    int16_t e;
    uint8_t i;
    uint8_t flags;
};

struct iw_quality {
    uint8_t qual;
    uint8_t level;
    uint8_t noise;
    uint8_t updated;
};

struct iw_discarded {
    uint32_t nwid;
    uint32_t code;
    uint32_t fragment;
    uint32_t retries;
    uint32_t misc;
};

struct iw_missed {
    uint32_t beacon;
};

// The threshold record of the spy monitor (SIOCSIWTHRSPY, SIOCGIWTHRSPY
// and its event).
struct iw_thrspy {
    struct sockaddr addr;
    struct iw_quality qual;
    struct iw_quality low;
    struct iw_quality high;
};

struct iw_statistics {
    uint16_t status;
    struct iw_quality qual;
    struct iw_discarded discard;
    struct iw_missed miss;
};

union iwreq_data {
    char name[16];
    struct iw_point essid;
    struct iw_param nwid;
    struct iw_freq freq;
    struct iw_param sens;
    struct iw_param bitrate;
    struct iw_param txpower;
    struct iw_param rts;
    struct iw_param frag;
    uint32_t mode;
    struct iw_param retry;
    struct iw_point encoding;
    struct iw_param power;
    struct iw_quality qual;
    struct sockaddr ap_addr;
    struct sockaddr addr;
    struct iw_param param;
    struct iw_point data;
};

struct iwreq {
    union {
        char ifrn_name[16];
    } ifr_ifrn;
    union iwreq_data u;
};

struct iw_priv_args {
    uint32_t cmd;
    uint16_t set_args;
    uint16_t get_args;
    char name[16]; // empty: a sub-command entry
};

// One event, as carried by the wireless attribute: `len` covers the
// whole event.  Pointer events carry `length` and `flags` of their
// `iw_point` (no user pointer) and then the payload.
struct iw_event {
    uint16_t len;
    uint16_t cmd;
    union iwreq_data u;
};

#ifdef __cplusplus
} // extern "C"
#endif

// Event sizes by argument type, each with the 4-byte head.
#define IW_EV_LCP_LEN 4
#define IW_EV_CHAR_LEN (IW_EV_LCP_LEN + 16)
#define IW_EV_UINT_LEN (IW_EV_LCP_LEN + 4)
#define IW_EV_FREQ_LEN (IW_EV_LCP_LEN + 8)
#define IW_EV_PARAM_LEN (IW_EV_LCP_LEN + 8)
#define IW_EV_ADDR_LEN (IW_EV_LCP_LEN + 16)
#define IW_EV_QUAL_LEN (IW_EV_LCP_LEN + 4)
#define IW_EV_POINT_LEN (IW_EV_LCP_LEN + 4)

#if defined(__cplusplus) && defined(__i386__)
static_assert(sizeof(struct iw_point) == 8);
static_assert(sizeof(union iwreq_data) == 16);
static_assert(sizeof(struct iwreq) == 32);
static_assert(sizeof(struct iw_priv_args) == 24);
static_assert(sizeof(struct iw_statistics) == 32);
static_assert(__builtin_offsetof(struct iw_statistics, discard) == 8);
static_assert(__builtin_offsetof(struct iw_statistics, miss) == 28);
static_assert(sizeof(struct iw_thrspy) == 28);
static_assert(__builtin_offsetof(struct iw_event, u) == 4);
#endif
