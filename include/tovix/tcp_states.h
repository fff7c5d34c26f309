// The connection states every socket's `sk_state` takes its values from
// (TCP's numbering; datagram sockets use ESTABLISHED and CLOSE), and
// their one-bit masks for tests of several states at once.
#pragma once

enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT,
    TCP_SYN_RECV,
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_TIME_WAIT,
    TCP_CLOSE,
    TCP_CLOSE_WAIT,
    TCP_LAST_ACK,
    TCP_LISTEN,
    TCP_CLOSING,
    TCP_NEW_SYN_RECV,
    TCP_MAX_STATES,
};

enum {
    TCPF_ESTABLISHED = 1 << TCP_ESTABLISHED,
    TCPF_SYN_SENT = 1 << TCP_SYN_SENT,
    TCPF_SYN_RECV = 1 << TCP_SYN_RECV,
    TCPF_FIN_WAIT1 = 1 << TCP_FIN_WAIT1,
    TCPF_FIN_WAIT2 = 1 << TCP_FIN_WAIT2,
    TCPF_TIME_WAIT = 1 << TCP_TIME_WAIT,
    TCPF_CLOSE = 1 << TCP_CLOSE,
    TCPF_CLOSE_WAIT = 1 << TCP_CLOSE_WAIT,
    TCPF_LAST_ACK = 1 << TCP_LAST_ACK,
    TCPF_LISTEN = 1 << TCP_LISTEN,
    TCPF_CLOSING = 1 << TCP_CLOSING,
    TCPF_NEW_SYN_RECV = 1 << TCP_NEW_SYN_RECV,
};
