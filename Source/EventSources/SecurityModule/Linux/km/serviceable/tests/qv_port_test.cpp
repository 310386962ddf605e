/*
 * The port's send path and registration: message ids and sequence numbers are consumed by
 * every send, with or without an agent; only a delivery the kernel refuses counts as a drop;
 * the latest registration wins, and a released socket is forgotten only when it is the
 * agent's.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_serviceable_kernel.h"
#include "kernel_message.h"
#include "qv_port.h"

namespace
{
class QvPortTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		ASSERT_EQ(QvPortOpen(&g_UsermodePort, 1), 0);
	}
	void TearDown() override
	{
		QvPort_ForgetAgent(Agent());
		EXPECT_EQ(QvPortClose(g_UsermodePort), 0);
		EXPECT_FALSE(Kernel.FamilyRegistered);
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

	QvPort_RegisterAgent(77);
	EXPECT_EQ(Send(3), 0);
	EXPECT_EQ(Send(4), 0);
	ASSERT_EQ(Kernel.Delivered.size(), 2u);
	const auto &first = Kernel.Delivered[0];
	const auto &second = Kernel.Delivered[1];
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
	QvPort_RegisterAgent(77);
	Kernel.DeliverResult = -ECONNREFUSED;
	EXPECT_EQ(Send(1), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Send(2), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Drops(), 2u);
	EXPECT_EQ(QvPort_LastSendError(), -ECONNREFUSED);
	EXPECT_EQ(Agent(), 77u);

	Kernel.DeliverResult = 0;
	EXPECT_EQ(Send(3), 0);
	EXPECT_EQ(QvPort_LastSendError(), 0);
	EXPECT_EQ(Drops(), 2u);

	/* Opening the port again starts the drop count over. */
	QvPortClose(g_UsermodePort);
	ASSERT_EQ(QvPortOpen(&g_UsermodePort, 1), 0);
	EXPECT_EQ(Drops(), 0u);
}

TEST_F(QvPortTest, AMessageThatCannotBeBuiltIsNoDrop)
{
	QvPort_RegisterAgent(77);
	Kernel.BuildFails = true;
	EXPECT_EQ(Send(1), SV_STATUS_UNSUCCESSFUL);
	EXPECT_EQ(Drops(), 0u);
	EXPECT_TRUE(Kernel.Delivered.empty());
}

TEST_F(QvPortTest, TheLatestRegistrationReceivesTheMessages)
{
	QvPort_RegisterAgent(77);
	QvPort_RegisterAgent(88);
	EXPECT_EQ(Send(1), 0);
	ASSERT_EQ(Kernel.Delivered.size(), 1u);
	EXPECT_EQ(Kernel.Delivered[0].PortId, 88u);
	EXPECT_EQ(Agent(), 88u);
}

TEST_F(QvPortTest, OnlyTheAgentsReleasedSocketIsForgotten)
{
	QvPort_RegisterAgent(77);
	QvPort_ForgetAgent(78);
	QvPort_ForgetAgent(0);
	EXPECT_EQ(Agent(), 77u);
	QvPort_ForgetAgent(77);
	EXPECT_EQ(Agent(), 0u);
	/* A socket bound to the old port id later gets nothing. */
	EXPECT_EQ(Send(1), SV_STATUS_UNSUCCESSFUL);
	EXPECT_TRUE(Kernel.Delivered.empty());
}
} // namespace
