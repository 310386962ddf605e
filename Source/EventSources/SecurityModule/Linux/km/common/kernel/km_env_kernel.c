/*
 * Kernel side of the environment's time, user-copy, privilege and packet services.
 */
#include <linux/capability.h>
#include <linux/skbuff.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>

#include "../km_privilege.h"
#include "../km_time.h"
#include "../km_uaccess.h"
#include "km_packet_kernel.h"

uint64_t KmTime_RealNs(void)
{
	struct timespec64 now;

	ktime_get_real_ts64(&now);
	return (uint64_t)timespec64_to_ns(&now);
}

uint64_t KmTime_MonotonicNs(void)
{
	struct timespec64 now;

	ktime_get_raw_ts64(&now);
	return (uint64_t)timespec64_to_ns(&now);
}

int KmCopyFromUser(void *to, const void __user *from, size_t length)
{
	return copy_from_user(to, from, length) ? -EFAULT : 0;
}

int KmCopyToUser(void __user *to, const void *from, size_t length)
{
	return copy_to_user(to, from, length) ? -EFAULT : 0;
}

/* capable() tests the initial user namespace: root of a container does not pass. */
bool KmCallerIsAdmin(void)
{
	return capable(CAP_SYS_ADMIN);
}

const void *KmPacket_HeaderPointer(const struct KmPacket *packet,
				   uint32_t offset, uint32_t length,
				   void *buffer)
{
	const struct sk_buff *skb = (const struct sk_buff *)packet;

	if ((uint64_t)offset + length > INT_MAX)
		return NULL;
	/* skb_header_pointer counts from skb->data, which the network header may precede. */
	return skb_header_pointer(skb, skb_network_offset(skb) + (int)offset,
				  (int)length, buffer);
}

uint16_t KmPacket_Protocol(const struct KmPacket *packet)
{
	const struct sk_buff *skb = (const struct sk_buff *)packet;

	return ntohs(skb->protocol);
}
