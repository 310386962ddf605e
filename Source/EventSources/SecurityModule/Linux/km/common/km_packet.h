/*
 * Read access to a network packet for the module cores. In a module a KmPacket is the
 * kernel's struct sk_buff (KmPacket_FromSkb in kernel/km_packet_kernel.h); in user space it
 * is a test packet with a linear part and a separate tail (user/km_env_user.h), like an skb
 * whose headers are partly in paged fragments.
 *
 * Offsets count from the start of the network (IP) header.
 */
#ifndef TAVRIN_KM_COMMON_KM_PACKET_H
#define TAVRIN_KM_COMMON_KM_PACKET_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KmPacket;

/*
 * Returns a pointer to `length` bytes at `offset`: into the packet when they lie wholly in
 * its linear part, else into `buffer` (at least `length` bytes) after copying them out.
 * NULL when the packet is shorter than offset + length.
 */
const void *KmPacket_HeaderPointer(const struct KmPacket *packet,
				   uint32_t offset, uint32_t length,
				   void *buffer);

/* The packet's link-layer protocol tag (ETH_P_IP 0x0800, ETH_P_IPV6 0x86DD), host order. */
uint16_t KmPacket_Protocol(const struct KmPacket *packet);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_PACKET_H */
