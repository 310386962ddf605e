/*
 * A fake kernel for the serviceable module's cores: pid_max, a clock, the lineage kill, and
 * the netlink side of the port (family registration, message building and delivery), each
 * able to fail on request. Delivered messages are kept as the bytes of their KernelMessage.
 * Written from what the cores are meant to ask of the kernel, not from the cores.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "km_text.h"
#include "qv_port.h"
#include "serviceable_env.h"

/* The "<n> <name> remain" figure of a table's statistics (TgidContextState_ShowAll, ...). */
long long RemainingContexts(void (*show)(KmText *));

struct FakeServiceableKernel {
	int PidMax = 32768;
	bool PidMaxFound = true;
	std::atomic<int64_t> Time{ 1000 };

	/* Kill requests in order, and the result each tgid answers (0 when not listed). */
	std::vector<uint32_t> Killed;
	std::map<uint32_t, int> KillResults;

	int RegisterFamilyResult = 0;
	bool FamilyRegistered = false;
	bool BuildFails = false;
	int DeliverResult = 0;

	/*
	 * A netlink socket of user space, bound to a port id. As in the kernel, its release
	 * first closes it (the port id is free from then on) and then announces the release
	 * (QvPort_ForgetAgent); the socket itself lives as long as the fake.
	 */
	struct Socket {
		explicit Socket(uint32_t portId) : PortId(portId)
		{
		}
		uint32_t PortId;
		std::atomic<bool> Closed{ false };
	};
	/* A socket bound to `portId`, to register as the agent. */
	Socket *Bind(uint32_t portId);
	/* The two halves of a release, and both in order. */
	static void Close(Socket *socket);
	static void AnnounceRelease(Socket *socket);
	static void Release(Socket *socket);

	struct Message {
		uint32_t Sequence;
		uint64_t Id;
		uint32_t PortId; /* of the socket it was queued on */
		Socket *Receiver;
		std::vector<uint8_t> Payload;
	};
	std::vector<Message> Delivered;
	/* Messages built, and those freed undelivered (refused or not handed over). */
	int Built = 0;
	int Discarded = 0;

	static FakeServiceableKernel *Current;

	FakeServiceableKernel();
	~FakeServiceableKernel();
	FakeServiceableKernel(const FakeServiceableKernel &) = delete;
	FakeServiceableKernel &
	operator=(const FakeServiceableKernel &) = delete;

	/* The (exec id, tgid) of every ExitMessage delivered, in order. */
	std::vector<std::pair<uint32_t, uint32_t>> Exits();
	/* Delivered messages that are not 20-byte ExitMessages. */
	int OtherMessages();
	void ClearMessages();

	std::mutex Lock; /* guards Killed and Delivered for concurrent tests */
	std::deque<Socket> Sockets;

	static const ServiceableKernelOps KernelOps;
	static const QvPortOps PortOps;
};
