/*
 * The system-call exit probe of network telemetry, registered by the pinned module while
 * telemetry is on: counts connect, listen, accept and bind calls on IPv4 and IPv6 sockets
 * (socket_counters.h). 32-bit tasks reach these through socketcall, whose descriptor is the
 * first word of the argument array in the task's memory, read with page faults disabled.
 */
#include <linux/export.h>
#include <linux/net.h>
#include <linux/ptrace.h>
#include <net/sock.h>
#include <asm/compat.h>
#include <asm/syscall.h>

#include "kernel/km_qvkal.h"
#include "kernel/km_serviceable_entry_points.h"
#include "../socket_counters.h"

/* The socket call's descriptor and counter; false when the call counts nothing. */
static bool SocketCall(struct pt_regs *regs, uint32_t *counter, int *fd)
{
	unsigned long arguments[6];
	long number = syscall_get_nr(current, regs);
	u32 word;

	if (in_ia32_syscall()) {
		if (number != SOCKETCALL_IA32)
			return false;
		syscall_get_arguments(current, regs, arguments);
		*counter = SocketCounters_ForSocketcall(arguments[0]);
		if (!*counter ||
		    QVKAL(qvkal_copy_from_user_nofault)(
			    &word, (const void __user *)arguments[1],
			    sizeof(word)))
			return false;
		*fd = (int)word;
		return true;
	}
	*counter = SocketCounters_ForSyscall(number);
	if (!*counter)
		return false;
	syscall_get_arguments(current, regs, arguments);
	*fd = (int)arguments[0];
	return true;
}

void veldmark_probe_sys_exit(struct pt_regs *regs, long ret)
{
	struct socket *socket;
	uint32_t counter;
	int fd, error, family;

	if (!SocketCall(regs, &counter, &fd))
		return;
	socket = sockfd_lookup(fd, &error);
	if (!socket)
		return;
	family = socket->sk ? socket->sk->sk_family : AF_UNSPEC;
	sockfd_put(socket);
	SocketCounters_Record(counter, family, ret);
}
EXPORT_SYMBOL(veldmark_probe_sys_exit);
