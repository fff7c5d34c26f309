// The TCP header as on the wire (network byte order in every multi-byte
// field), shared with user space, which crafts segments on raw sockets;
// the socket options, connection states, connection information and MD5
// key records of TCP sockets.
#pragma once

#include <uapi/tovix/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tcphdr {
    unsigned short source;
    unsigned short dest;
    unsigned int seq;
    unsigned int ack_seq;
    // little-endian bit order: the data offset is the high nibble of
    // byte 12, FIN the lowest bit of byte 13
    unsigned short res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
    unsigned short window;
    unsigned short check;
    unsigned short urg_ptr;
    // options follow, up to doff * 4 bytes in all
};


// Options of level SOL_TCP (socket.h: the protocol number, 6).  Every one
// takes an int except TCP_INFO (struct tcp_info), TCP_CONGESTION (a name),
// TCP_MD5SIG (struct tcp_md5sig) and TCP_REPAIR_OPTIONS (a list of
// struct tcp_repair_opt).
#define TCP_NODELAY 1              // send small segments at once
#define TCP_MAXSEG 2               // MSS the user allows, 88..32767
#define TCP_CORK 3                 // hold partial segments until uncorked
#define TCP_KEEPIDLE 4             // seconds idle before keepalive probes
#define TCP_KEEPINTVL 5            // seconds between keepalive probes
#define TCP_KEEPCNT 6              // probes before the connection is dropped
#define TCP_SYNCNT 7               // SYN retransmissions before giving up
#define TCP_LINGER2 8              // FIN-WAIT-2 lifetime in seconds
#define TCP_DEFER_ACCEPT 9         // wake the listener only when data came
#define TCP_WINDOW_CLAMP 10        // largest window advertised
#define TCP_INFO 11                // struct tcp_info, read only
#define TCP_QUICKACK 12            // leave interactive (delayed-ACK) mode
#define TCP_CONGESTION 13          // congestion-control algorithm by name
#define TCP_MD5SIG 14              // struct tcp_md5sig, write only
#define TCP_THIN_LINEAR_TIMEOUTS 16
#define TCP_THIN_DUPACK 17
#define TCP_USER_TIMEOUT 18        // milliseconds unacknowledged data may wait
#define TCP_REPAIR 19              // checkpoint/restore mode
#define TCP_REPAIR_QUEUE 20
#define TCP_QUEUE_SEQ 21
#define TCP_REPAIR_OPTIONS 22
#define TCP_FASTOPEN 23            // listener's Fast Open queue length
#define TCP_TIMESTAMP 24           // the timestamp clock, repair mode only
#define TCP_NOTSENT_LOWAT 25       // not-sent bytes below which writes wake

// Connection states, as TCP_INFO and /proc/net/tcp report them.
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_FIN_WAIT2 = 5,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_LISTEN = 10,
    TCP_CLOSING = 11,
    TCP_MAX_STATES = 12,
};

// Congestion-avoidance states (tcpi_ca_state).
enum tcp_ca_state {
    TCP_CA_Open = 0,
    TCP_CA_Disorder = 1,
    TCP_CA_CWR = 2,
    TCP_CA_Recovery = 3,
    TCP_CA_Loss = 4,
};

// Queues a repair-mode socket addresses (TCP_REPAIR_QUEUE).
enum {
    TCP_NO_QUEUE = 0,
    TCP_RECV_QUEUE = 1,
    TCP_SEND_QUEUE = 2,
    TCP_QUEUES_NR = 3,
};

// One entry of TCP_REPAIR_OPTIONS: the option kind and its value.
struct tcp_repair_opt {
    unsigned int opt_code;
    unsigned int opt_val;
};

// tcpi_options bits.
#define TCPI_OPT_TIMESTAMPS 0x01
#define TCPI_OPT_SACK 0x02
#define TCPI_OPT_WSCALE 0x04
#define TCPI_OPT_ECN 0x08          // ECN negotiated
#define TCPI_OPT_ECN_SEEN 0x10     // an ECT packet arrived
#define TCPI_OPT_SYN_DATA 0x20     // the data in our SYN was acknowledged

// What TCP_INFO returns: times in microseconds (rto, ato, rtt) or
// milliseconds since the event (last_*), windows in segments, rates in
// bytes per second (all ones: not limited).
struct tcp_info {
    unsigned char tcpi_state;
    unsigned char tcpi_ca_state;
    unsigned char tcpi_retransmits;
    unsigned char tcpi_probes;
    unsigned char tcpi_backoff;
    unsigned char tcpi_options;
    unsigned char tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;

    unsigned int tcpi_rto;
    unsigned int tcpi_ato;
    unsigned int tcpi_snd_mss;
    unsigned int tcpi_rcv_mss;

    unsigned int tcpi_unacked;
    unsigned int tcpi_sacked;
    unsigned int tcpi_lost;
    unsigned int tcpi_retrans;
    unsigned int tcpi_fackets;

    unsigned int tcpi_last_data_sent;
    unsigned int tcpi_last_ack_sent;
    unsigned int tcpi_last_data_recv;
    unsigned int tcpi_last_ack_recv;

    unsigned int tcpi_pmtu;
    unsigned int tcpi_rcv_ssthresh;
    unsigned int tcpi_rtt;
    unsigned int tcpi_rttvar;
    unsigned int tcpi_snd_ssthresh;
    unsigned int tcpi_snd_cwnd;
    unsigned int tcpi_advmss;
    unsigned int tcpi_reordering;

    unsigned int tcpi_rcv_rtt;
    unsigned int tcpi_rcv_space;

    unsigned int tcpi_total_retrans;

    unsigned long long tcpi_pacing_rate __attribute__((aligned(8)));
    unsigned long long tcpi_max_pacing_rate __attribute__((aligned(8)));
};

// TCP_MD5SIG: the peer and its key; a key length of 0 deletes the key.
#define TCP_MD5SIG_MAXKEYLEN 80

struct tcp_md5sig {
    struct sockaddr_storage tcpm_addr; // sockaddr_in for IPv4
    unsigned short __tcpm_pad1;
    unsigned short tcpm_keylen;
    unsigned int __tcpm_pad2;
    unsigned char tcpm_key[TCP_MD5SIG_MAXKEYLEN];
};

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct tcphdr) == 20, "tcphdr");
static_assert(__builtin_offsetof(struct tcphdr, ack_seq) == 8, "tcphdr");
static_assert(__builtin_offsetof(struct tcphdr, window) == 14, "tcphdr");
static_assert(__builtin_offsetof(struct tcphdr, urg_ptr) == 18, "tcphdr");
static_assert(sizeof(struct tcp_repair_opt) == 8, "tcp_repair_opt");
static_assert(sizeof(struct tcp_info) == 120, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_options) == 5, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rto) == 8, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_snd_mss) == 16, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_unacked) == 24, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_fackets) == 40, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_last_data_sent) == 44, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_last_ack_recv) == 56, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pmtu) == 60, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rtt) == 68, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_snd_cwnd) == 80, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_reordering) == 88, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rcv_rtt) == 92, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_total_retrans) == 100, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pacing_rate) == 104, "tcp_info");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_max_pacing_rate) == 112, "tcp_info");
static_assert(sizeof(struct tcp_md5sig) == 216, "tcp_md5sig");
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_keylen) == 130, "tcp_md5sig");
static_assert(__builtin_offsetof(struct tcp_md5sig, tcpm_key) == 136, "tcp_md5sig");
static_assert(TCP_NOTSENT_LOWAT == 25 && TCP_CLOSING == 11, "TCP numbering");
#endif
