/*
 * A KmPacket inside a module is the kernel's sk_buff; the hooks hand their skb to the cores
 * through this cast and the cores reach it only through km_packet.h.
 */
#ifndef TAVRIN_KM_COMMON_KERNEL_KM_PACKET_KERNEL_H
#define TAVRIN_KM_COMMON_KERNEL_KM_PACKET_KERNEL_H

#include <linux/skbuff.h>

#include "../km_packet.h"

static inline const struct KmPacket *KmPacket_FromSkb(const struct sk_buff *skb)
{
	return (const struct KmPacket *)skb;
}

#endif /* TAVRIN_KM_COMMON_KERNEL_KM_PACKET_KERNEL_H */
