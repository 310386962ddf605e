/*
 * The port's send path and registration: message ids and sequence numbers are consumed by
 * every send, with or without an agent; a delivery the kernel refuses counts as a drop, and so
 * does every send once the agent's socket is closed; messages reach only the socket that
 * registered, never another one bound to the same port id; the latest registration wins.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_serviceable_kernel.h"
#include "kernel_message.h"
#include "qv_port.h"

namespace
{
using Socket = FakeServiceableKernel::Socket;

class QvPortTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		ASSERT_EQ(QvPortOpen(&g_UsermodePort, 1), 0);
	}
	void TearDown() override
	{
		EXPECT_EQ(QvPortClose(g_UsermodePort), 0);
		EXPECT_FALSE(Kernel.FamilyRegistered);
		EXPECT_EQ(Kernel.Built,
			  (int)Kernel.Delivered.size() + Kernel.Discarded)
			<< "a built message was neither delivered nor freed";
	}

	static uint32_t Agent()
	{
		uint32_t portId;

		QvPortGetUserDaemonPid(g_UsermodePort, &portId);
		return portId;
	}

	static uint64_t Drops()
	{
		uint64_t drops;

		QvPortGetDrops(g_UsermodePort, &drops);
		return drops;
	}

	int32_t Send(uint8_t marker)
	{
		uint8_t payload[EXIT_MESSAGE_SIZE] = { marker };

		return QvPortSendMessage(g_UsermodePort, payload,
					 sizeof(payload), false,
					 &g_QvPortReserved);
	}

	Socket *Register(uint32_t portId)
	{
		Socket *socket = Kernel.Bind(portId);

		QvPort_RegisterAgent(socket, portId);
		return socket;
	}

	FakeServiceableKernel Kernel;
};

TEST_F(QvPortTest, OpenRegistersTheFamilyWithTheHandleGiven)
{
	EXPECT_EQ(g_UsermodePort, 1u);
	EXPECT_TRUE(Kernel.FamilyRegistered);
	EXPECT_EQ(Agent(), 0u);
}

TEST(QvPortOpen, AFailedRegistrationLeavesNoHandle)
{
	FakeServiceableKernel kernel;
	uint32_t port = 7;

	kernel.RegisterFamilyResult = -EEXIST;
	EXPECT_EQ(QvPortOpen(&port, 1), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(port, 0u);
	EXPECT_EQ(QvPortClose(port), 0);
}

TEST_F(QvPortTest, SendsWithoutAnAgentConsumeIdsButCountNoDrop)
{
	EXPECT_EQ(Send(1), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Send(2), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Kernel.Built, 0);
	EXPECT_EQ(Drops(), 0u);

	Socket *agent = Register(77);
	EXPECT_EQ(Send(3), 0);
	EXPECT_EQ(Send(4), 0);
	ASSERT_EQ(Kernel.Delivered.size(), 2u);
	const auto &first = Kernel.Delivered[0];
	const auto &second = Kernel.Delivered[1];
	EXPECT_EQ(first.Receiver, agent);
	EXPECT_EQ(first.PortId, 77u);
	EXPECT_EQ(first.Payload[0], 3);
	EXPECT_EQ(first.Payload.size(), EXIT_MESSAGE_SIZE);
	/* Two ids and two sequence numbers were used up before the agent came. */
	EXPECT_EQ(second.Id, first.Id + 1);
	EXPECT_EQ(second.Sequence, first.Sequence + 1);
	EXPECT_GE(first.Id, 3u);
}

TEST_F(QvPortTest, RefusedDeliveriesCountAsDropsAndKeepTheAgent)
{
	Register(77);
	Kernel.DeliverResult = -ENOMEM;
	EXPECT_EQ(Send(1), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Send(2), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Drops(), 2u);
	EXPECT_EQ(QvPort_LastSendError(), -ENOMEM);
	EXPECT_EQ(Agent(), 77u);

	Kernel.DeliverResult = 0;
	EXPECT_EQ(Send(3), 0);
	EXPECT_EQ(QvPort_LastSendError(), 0);
	EXPECT_EQ(Drops(), 2u);

	/* Opening the port again starts the drop count over. */
	QvPortClose(g_UsermodePort);
	ASSERT_EQ(QvPortOpen(&g_UsermodePort, 1), 0);
	EXPECT_EQ(Drops(), 0u);
	EXPECT_EQ(Agent(), 0u);
}

TEST_F(QvPortTest, AMessageThatCannotBeBuiltIsNoDrop)
{
	Register(77);
	Kernel.BuildFails = true;
	EXPECT_EQ(Send(1), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Drops(), 0u);
	EXPECT_TRUE(Kernel.Delivered.empty());
}

TEST_F(QvPortTest, TheLatestRegistrationReceivesTheMessages)
{
	Register(77);
	Socket *second = Register(88);
	EXPECT_EQ(Send(1), 0);
	ASSERT_EQ(Kernel.Delivered.size(), 1u);
	EXPECT_EQ(Kernel.Delivered[0].Receiver, second);
	EXPECT_EQ(Agent(), 88u);
}

/*
 * A socket's port id is free from the moment it is closed, before its release is announced:
 * another socket may bind it in between. Nothing may reach that socket, before or after the
 * announcement, and what the agent's closed socket no longer receives is counted as lost.
 */
TEST_F(QvPortTest, ASocketBoundToTheAgentsIdMeanwhileReceivesNothing)
{
	Socket *agent = Register(77);
	ASSERT_EQ(Send(1), 0);

	FakeServiceableKernel::Close(agent);
	Socket *intruder = Kernel.Bind(77);
	EXPECT_EQ(Send(2), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Drops(), 1u);
	EXPECT_EQ(QvPort_LastSendError(), -ECONNREFUSED);

	FakeServiceableKernel::AnnounceRelease(agent);
	EXPECT_EQ(Agent(), 0u);
	EXPECT_EQ(Send(3), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Send(4), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Drops(), 3u);

	ASSERT_EQ(Kernel.Delivered.size(), 1u);
	EXPECT_EQ(Kernel.Delivered[0].Receiver, agent);
	for (const auto &message : Kernel.Delivered)
		EXPECT_NE(message.Receiver, intruder);
	FakeServiceableKernel::Release(intruder);
}

TEST_F(QvPortTest, OnlyTheAgentsReleaseForgetsItAndANewAgentEndsTheDrops)
{
	Socket *agent = Register(77);
	/* Other sockets' releases, one of them announced with the agent's id while it is open. */
	FakeServiceableKernel::Release(Kernel.Bind(78));
	QvPort_ForgetAgent(0);
	QvPort_ForgetAgent(77);
	EXPECT_EQ(Agent(), 77u);
	EXPECT_EQ(Send(1), 0);

	FakeServiceableKernel::Release(agent);
	EXPECT_EQ(Agent(), 0u);
	EXPECT_EQ(Send(2), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Drops(), 1u);
	/* Nothing is built for a socket that is gone. */
	EXPECT_EQ(Kernel.Built, 1);

	Socket *next = Register(99);
	EXPECT_EQ(Send(3), 0);
	EXPECT_EQ(Drops(), 1u);
	ASSERT_EQ(Kernel.Delivered.size(), 2u);
	EXPECT_EQ(Kernel.Delivered[1].Receiver, next);
}
} // namespace
