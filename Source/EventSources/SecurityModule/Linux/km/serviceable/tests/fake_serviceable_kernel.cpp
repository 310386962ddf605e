/*
 * Replaces the kernel services and the message port with in-memory state that tests can set and
 * inspect. Constructing the fake installs two tables of plain functions, which reach the object
 * through the static Current pointer. A message is built as a heap copy of its payload, then
 * either delivered, which records or discards it, or freed. Message and kill records are changed
 * under Lock, and the query methods decode the recorded payloads.
 */
#include "fake_serviceable_kernel.h"

#include <cstdio>
#include <cstring>

// Set by the constructor and cleared by the destructor, so only one fake may exist at a time and
// none of the callbacks may run after it is gone.
FakeServiceableKernel *FakeServiceableKernel::Current;

namespace
{
int64_t GetTime()
{
	// Returns the value before the increment, so successive readings differ by one.
	return FakeServiceableKernel::Current->Time.fetch_add(1);
}

int *LookupPidMax()
{
	FakeServiceableKernel *kernel = FakeServiceableKernel::Current;

	// Hands out the address and not the value, so a test can change PidMax afterwards and the
	// holder sees it.
	return kernel->PidMaxFound ? &kernel->PidMax : nullptr;
}

int KillThreadGroup(uint32_t tgid)
{
	FakeServiceableKernel *kernel = FakeServiceableKernel::Current;
	std::lock_guard<std::mutex> hold(kernel->Lock);
	auto result = kernel->KillResults.find(tgid);

	// Recorded whatever the result; a tgid without an entry in KillResults succeeds with 0.
	kernel->Killed.push_back(tgid);
	return result == kernel->KillResults.end() ? 0 : result->second;
}

int RegisterFamily()
{
	FakeServiceableKernel *kernel = FakeServiceableKernel::Current;

	kernel->FamilyRegistered = kernel->RegisterFamilyResult == 0;
	return kernel->RegisterFamilyResult;
}

void UnregisterFamily()
{
	FakeServiceableKernel::Current->FamilyRegistered = false;
}

void *BuildMessage(uint32_t sequence, uint64_t messageId, const void *payload,
		   uint32_t length, bool)
{
	FakeServiceableKernel *kernel = FakeServiceableKernel::Current;
	std::lock_guard<std::mutex> hold(kernel->Lock);

	// A refused build is not counted in Built.
	if (kernel->BuildFails)
		return nullptr;
	kernel->Built++;
	auto *message = new FakeServiceableKernel::Message{
		sequence, messageId, 0, nullptr, {}
	};
	message->Payload.assign(static_cast<const uint8_t *>(payload),
				static_cast<const uint8_t *>(payload) + length);
	return message;
}

// Consumes the message on success and failure alike, so the caller must not free it afterwards.
// The receiver is filled in here because a message is built without one.
int Deliver(void *built, void *agent)
{
	FakeServiceableKernel *kernel = FakeServiceableKernel::Current;
	auto *message = static_cast<FakeServiceableKernel::Message *>(built);
	auto *socket = static_cast<FakeServiceableKernel::Socket *>(agent);
	std::lock_guard<std::mutex> hold(kernel->Lock);

	message->PortId = socket->PortId;
	message->Receiver = socket;
	if (kernel->DeliverResult >= 0)
		kernel->Delivered.push_back(std::move(*message));
	else
		kernel->Discarded++;
	delete message;
	return kernel->DeliverResult;
}

void FreeMessage(void *built)
{
	FakeServiceableKernel *kernel = FakeServiceableKernel::Current;
	std::lock_guard<std::mutex> hold(kernel->Lock);

	// Discarded counts these together with failed deliveries.
	kernel->Discarded++;
	delete static_cast<FakeServiceableKernel::Message *>(built);
}

bool AgentClosed(void *agent)
{
	return static_cast<FakeServiceableKernel::Socket *>(agent)->Closed;
}
} // namespace

FakeServiceableKernel::Socket *FakeServiceableKernel::Bind(uint32_t portId)
{
	std::lock_guard<std::mutex> hold(Lock);

	return &Sockets.emplace_back(portId);
}

// Only marks the socket; the port still knows the agent until AnnounceRelease.
void FakeServiceableKernel::Close(Socket *socket)
{
	socket->Closed = true;
}

void FakeServiceableKernel::AnnounceRelease(Socket *socket)
{
	QvPort_ForgetAgent(socket->PortId);
}

void FakeServiceableKernel::Release(Socket *socket)
{
	Close(socket);
	AnnounceRelease(socket);
}

// Both tables are filled by position, so their order must follow the struct declarations.
const ServiceableKernelOps FakeServiceableKernel::KernelOps = {
	GetTime,
	LookupPidMax,
	KillThreadGroup,
};

const QvPortOps FakeServiceableKernel::PortOps = {
	RegisterFamily, UnregisterFamily, BuildMessage,
	Deliver,	FreeMessage,	  AgentClosed,
};

FakeServiceableKernel::FakeServiceableKernel()
{
	Current = this;
	Serviceable_SetKernelOps(&KernelOps);
	QvPort_SetOps(&PortOps);
}

FakeServiceableKernel::~FakeServiceableKernel()
{
	Serviceable_SetKernelOps(nullptr);
	QvPort_SetOps(nullptr);
	Current = nullptr;
}

// Picks out 20-byte payloads of type 2, with the type at offset 0, the exec id at 12 and the tgid
// at 16. memcpy avoids unaligned reads.
std::vector<std::pair<uint32_t, uint32_t>> FakeServiceableKernel::Exits()
{
	std::lock_guard<std::mutex> hold(Lock);
	std::vector<std::pair<uint32_t, uint32_t>> exits;

	for (const Message &message : Delivered) {
		uint32_t type, execId, tgid;

		if (message.Payload.size() != 20)
			continue;
		std::memcpy(&type, &message.Payload[0], 4);
		std::memcpy(&execId, &message.Payload[12], 4);
		std::memcpy(&tgid, &message.Payload[16], 4);
		if (type == 2)
			exits.emplace_back(execId, tgid);
	}
	return exits;
}

// The size is tested first, so an empty payload is never indexed.
int FakeServiceableKernel::OtherMessages()
{
	std::lock_guard<std::mutex> hold(Lock);
	int others = 0;

	for (const Message &message : Delivered)
		others +=
			message.Payload.size() != 20 || message.Payload[0] != 2;
	return others;
}

void FakeServiceableKernel::ClearMessages()
{
	std::lock_guard<std::mutex> hold(Lock);

	Delivered.clear();
}

// Reads the number that opens the second line of the shown text: "title\n5\n" gives 5. Without a
// second line, or a number on it, the result is -1.
long long RemainingContexts(void (*show)(KmText *))
{
	char buffer[512];
	KmText text;
	long long remain = -1;

	KmText_Init(&text, buffer, sizeof(buffer));
	show(&text);
	const char *line = std::strchr(buffer, '\n');
	if (line)
		std::sscanf(line + 1, "%lld", &remain);
	return remain;
}
