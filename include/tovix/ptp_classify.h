// Precision Time Protocol event packets, recognised for hardware time
// stamping.  A class is 0 (none) or the PTP version OR'ed with the
// transport.
#pragma once

#include <tovix/types.h>

struct sk_buff;

constexpr unsigned int PTP_CLASS_NONE = 0x00;
constexpr unsigned int PTP_CLASS_V1 = 0x01;
constexpr unsigned int PTP_CLASS_V2 = 0x02;
constexpr unsigned int PTP_CLASS_VMASK = 0x0f;
constexpr unsigned int PTP_CLASS_IPV4 = 0x10;
constexpr unsigned int PTP_CLASS_IPV6 = 0x20;
constexpr unsigned int PTP_CLASS_L2 = 0x30;
constexpr unsigned int PTP_CLASS_VLAN = 0x40;
constexpr unsigned int PTP_CLASS_PMASK = 0xf0;

extern "C" {
// The class of a frame whose data starts at its Ethernet header.
unsigned int ptp_classify_raw(const struct sk_buff *skb);
// Makes the classifier's program; start-up stops if it cannot.
void ptp_classifier_init(void);
}
