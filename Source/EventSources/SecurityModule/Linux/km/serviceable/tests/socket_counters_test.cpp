/*
 * Network telemetry's counters: which system calls feed which counter, that only IPv4 and
 * IPv6 sockets count, and that reading `syscalls` gives the counts since the last read.
 */
#include <gtest/gtest.h>

#include <string>

#include "km_text.h"
#include "socket_counters.h"

namespace
{
class SocketCountersTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		ASSERT_EQ(PerCpuCounters_Init(), 0);
	}
	void TearDown() override
	{
		PerCpuCounters_Exit();
	}

	static std::string Read()
	{
		char buffer[512];
		KmText text;

		KmText_Init(&text, buffer, sizeof(buffer));
		SocketCounters_Show(&text);
		return buffer;
	}
};

TEST_F(SocketCountersTest, SystemCallsFeedTheirCounters)
{
	struct Case {
		long Number;
		uint32_t Counter;
	};
	/* x86-64 numbers: connect 42, accept 43, bind 49, listen 50, accept4 288. */
	const Case calls[] = { { 42, 1 },  { 43, 3 },  { 49, 4 }, { 50, 2 },
			       { 288, 3 }, { 41, 0 },  { 44, 0 }, { 0, 0 },
			       { 287, 0 }, { 289, 0 }, { -1, 0 }, { 1000, 0 } };
	for (const Case &c : calls)
		EXPECT_EQ(SocketCounters_ForSyscall(c.Number), c.Counter)
			<< c.Number;

	/* socketcall sub-calls: bind 2, connect 3, listen 4, accept 5, accept4 18. */
	const Case subcalls[] = { { 2, 4 },  { 3, 1 }, { 4, 2 },   { 5, 3 },
				  { 18, 3 }, { 1, 0 }, { 6, 0 },   { 17, 0 },
				  { 19, 0 }, { 0, 0 }, { 1000, 0 } };
	for (const Case &c : subcalls)
		EXPECT_EQ(SocketCounters_ForSocketcall(
				  static_cast<unsigned long>(c.Number)),
			  c.Counter)
			<< c.Number;
	EXPECT_EQ(SocketCounters_ForSocketcall(~0ul), 0u);
}

TEST_F(SocketCountersTest, OnlyInternetSocketsCountAndSuccessesCountTwice)
{
	SocketCounters_Record(SOCKET_COUNTER_CONNECT, 2,
			      0); /* IPv4, connected */
	SocketCounters_Record(SOCKET_COUNTER_CONNECT, 2, -111); /* refused */
	SocketCounters_Record(SOCKET_COUNTER_CONNECT, 1, 0); /* Unix domain */
	SocketCounters_Record(SOCKET_COUNTER_ACCEPT, 10, 5); /* IPv6, fd 5 */
	SocketCounters_Record(SOCKET_COUNTER_BIND, 16, 0); /* netlink */
	SocketCounters_Record(SOCKET_COUNTER_LISTEN, 10, -98);

	EXPECT_EQ(Read(), "connect:2\n"
			  "successful_connect:1\n"
			  "listen:1\n"
			  "successful_listen:0\n"
			  "accept:1\n"
			  "successful_accept:1\n"
			  "bind:0\n"
			  "successful_bind:0\n");
}

TEST_F(SocketCountersTest, AReadClearsWhatItShowed)
{
	SocketCounters_Record(SOCKET_COUNTER_BIND, 2, 0);
	Read();
	EXPECT_EQ(Read(), "connect:0\n"
			  "successful_connect:0\n"
			  "listen:0\n"
			  "successful_listen:0\n"
			  "accept:0\n"
			  "successful_accept:0\n"
			  "bind:0\n"
			  "successful_bind:0\n");
}

} // namespace
