/*
 * The exec message of an exec check over the fake port: header fields, hashes from the cache,
 * the texts as their lengths announce them, the verdict and message type under the module
 * tags (cached with the hashes, and lifted when the tags change), and the mends: missing
 * texts sent as "" and a failed hash still reported.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exec_context.h"
#include "exec_report.h"
#include "fake_serviceable_kernel.h"
#include "km_env_user.h"
#include "tag_list.h"

namespace
{
// Registered as the agent's port in SetUp.
constexpr uint32_t kAgentPort = 99;

// Replaces the digest computation behind the image hash cache. Every image gets MD5 bytes of 0x11
// and SHA-256 bytes of 0x22, so a test can tag a digest it knows in advance. The state is static
// because kOps holds plain functions, and SetUp resets it so that no test sees the counts or
// failures of another.
struct Digests {
	static bool Fails;
	static int Computed;
	static int Compute(const void *, uint8_t *md5, uint8_t *sha256)
	{
		// Counted before the failure check, so failed attempts are included.
		Computed++;
		if (Fails)
			return -1;
		memset(md5, 0x11, 16);
		memset(sha256, 0x22, 32);
		return 0;
	}
	static int Get()
	{
		return 0;
	}
	static void Put()
	{
	}
};
bool Digests::Fails;
int Digests::Computed;
const ImageHashOps kOps = { Digests::Get, Digests::Put, Digests::Compute };

/* A delivered ExecMessage split into its header and texts. */
struct Decoded {
	// Copied out of the payload bytes by Last(), so it outlives the delivered message.
	ExecMessage Header;
	std::string Path, Arguments, Environment, Tty;
};

class ExecReportTest : public ::testing::Test {
    protected:
	// The digest functions are set before the cache starts, and the port is open before the agent
	// registers with it. Kernel is a member, so its fake operations are already installed when
	// this runs.
	void SetUp() override
	{
		DebugHeapInit();
		Digests::Fails = false;
		Digests::Computed = 0;
		ImageHashCache_SetOps(&kOps);
		ASSERT_EQ(ImageHashCache_Init(), 0);
		ProcessBlocking_SetTelemetryOps(nullptr);
		ProcessBlocking_InitTables();
		ASSERT_EQ(QvPortOpen(&g_UsermodePort, 1), 0);
		Agent = Kernel.Bind(kAgentPort);
		QvPort_RegisterAgent(Agent, kAgentPort);
		// The ids and credentials all differ, so a header field filled from the wrong source shows
		// up in the comparison.
		Exec.ExecId = 31;
		Exec.ParentExecId = 30;
		Exec.SessionRootExecId = 7;
		Report.Uid = 1;
		Report.Gid = 2;
		Report.Suid = 3;
		Report.Sgid = 4;
		Report.Euid = 5;
		Report.Egid = 6;
		Report.ProcessGroupExecId = 29;
		Report.Tgid = 400;
		Report.ParentTgid = 300;
		Report.Image = &Image;
		Report.Path = "/usr/bin/ls";
		Report.Arguments = Arguments;
		Report.ArgumentsLength = sizeof(Arguments);
		Report.Environment = Environment;
		Report.EnvironmentLength = sizeof(Environment);
		Report.Tty = "pts/3";
	}
	// The agent is released while the port is still open, and the heap counts are read last, once
	// the port, tag tables and cache have given their memory back. Failure injection is switched
	// off here because a test may end with it still armed.
	void TearDown() override
	{
		DebugHeapStats stats;

		FakeServiceableKernel::Release(Agent);
		QvPortClose(g_UsermodePort);
		ProcessBlocking_ClearTables();
		ImageHashCache_Exit();
		KmEnvUser_FailNthAllocation(0);
		DebugHeapGetStats(&stats);
		EXPECT_EQ(stats.Allocs, stats.Frees)
			<< "allocations outstanding";
	}

	// Splits the newest delivered payload. The texts follow the header without gaps in the order
	// path, arguments, environment, tty, and their four lengths must account for every remaining
	// byte. At least one message must have been delivered, since back() on an empty container is
	// undefined.
	Decoded Last()
	{
		Decoded d;
		const auto &bytes = Kernel.Delivered.back().Payload;
		const char *text;

		// An ASSERT would not compile here, because it returns without a value and this function
		// returns a Decoded.
		EXPECT_GE(bytes.size(), sizeof(ExecMessage));
		memcpy(&d.Header, bytes.data(), sizeof(ExecMessage));
		EXPECT_EQ(bytes.size(), sizeof(ExecMessage) +
						d.Header.PathLength +
						d.Header.ArgumentsLength +
						d.Header.EnvironmentLength +
						d.Header.TtyLength);
		text = reinterpret_cast<const char *>(bytes.data()) +
		       sizeof(ExecMessage);
		const std::pair<std::string *, uint64_t> texts[] = {
			{ &d.Path, uint64_t{ d.Header.PathLength } },
			{ &d.Arguments, uint64_t{ d.Header.ArgumentsLength } },
			{ &d.Environment,
			  uint64_t{ d.Header.EnvironmentLength } },
			{ &d.Tty, uint64_t{ d.Header.TtyLength } },
		};
		for (auto [out, length] : texts) {
			// Assigned by length, not as a C string, so terminating and embedded NULs stay visible
			// to the comparisons.
			out->assign(text, length);
			text += length;
		}
		return d;
	}

	// Tags the digest that Digests::Compute produces, so the tag applies to the image of every
	// report. The bytes here must stay equal to the ones written there.
	static void TagSha256(uint64_t tag)
	{
		KmListEntry list;
		std::vector<uint8_t> digest(32, 0x22);
		AddSha256ModuleTags(digest.data(), MakeTagList(&list, { tag }));
	}
	static void UntagSha256(uint64_t tag)
	{
		KmListEntry list;
		std::vector<uint8_t> digest(32, 0x22);
		RemoveSha256ModuleTags(digest.data(),
				       MakeTagList(&list, { tag }));
	}
	// Same as TagSha256, for the 16 bytes of 0x11 that Compute gives as the MD5.
	static void TagMd5(uint64_t tag)
	{
		KmListEntry list;
		std::vector<uint8_t> digest(16, 0x11);
		AddMd5ModuleTags(digest.data(), MakeTagList(&list, { tag }));
	}

	FakeServiceableKernel Kernel;
	FakeServiceableKernel::Socket *Agent = nullptr;
	ExecContext Exec = {};
	uint64_t Content = 0;
	// One image for all sends of a test, so later sends can reuse the hashes cached by the first.
	ImageFile Image = { &Content, 8, 1234, { 100, 5, 100, 5, 64, 0 } };
	// The text has 10 characters and the array 12 bytes, so it ends in two NULs. Its sizeof is the
	// length reported, which is why 12 and not 11 comes back in the message.
	const char Arguments[12] = "ls -l /tmp";
	// Here 16 characters and one NUL fill the 17 bytes exactly.
	const char Environment[17] = "LD_PRELOAD=/x.so";
	ExecReport Report = {};
};

TEST_F(ExecReportTest, ExecIsReportedWithItsContextCredentialsHashesAndTexts)
{
	ASSERT_EQ(ExecReport_Send(&Report, &Exec), 0);
	ASSERT_EQ(Kernel.Delivered.size(), 1u);
	Decoded d = Last();
	const ExecMessage &h = d.Header;

	EXPECT_EQ(h.Type, (uint32_t)KERNEL_MESSAGE_EXEC);
	EXPECT_EQ(std::vector<uint32_t>(
			  { h.Uid, h.Gid, h.Suid, h.Sgid, h.Euid, h.Egid }),
		  std::vector<uint32_t>({ 1, 2, 3, 4, 5, 6 }));
	EXPECT_EQ(h.ExecId, 31u);
	EXPECT_EQ(h.ParentExecId, 30u);
	EXPECT_EQ(h.ProcessGroupExecId, 29u);
	EXPECT_EQ(h.SessionRootExecId, 7u);
	EXPECT_EQ(h.Tgid, 400u);
	EXPECT_EQ(h.ParentTgid, 300u);
	EXPECT_GT(h.Time, 0u);
	EXPECT_EQ(h.BlockReason, 0u);
	EXPECT_EQ(h.Md5[0], 0x11);
	EXPECT_EQ(h.Sha256[31], 0x22);
	// Lengths include the NUL: 11 characters of path make 12 bytes, and below, 5 characters of tty
	// make 6.
	EXPECT_EQ(d.Path, std::string("/usr/bin/ls\0", 12));
	EXPECT_EQ(d.Arguments,
		  std::string("ls -l /tmp\0", 11 + 1).substr(0, 12));
	EXPECT_EQ(h.ArgumentsLength, 12u);
	EXPECT_EQ(d.Environment, std::string("LD_PRELOAD=/x.so\0", 17));
	EXPECT_EQ(d.Tty, std::string("pts/3\0", 6));
}

// Sends the same image under different tags and checks that the return value, message type and
// block reason agree. A blocked exec returns -1 but is still delivered, as
// KERNEL_MESSAGE_EXEC_BLOCKED.
TEST_F(ExecReportTest, VerdictDecidesTypeReasonAndResult)
{
	struct Case {
		const char *Name;
		uint64_t Sha256Tag, Md5Tag;
		bool Prevention;
		uint32_t Reason;
	};
	const Case cases[] = {
		{ "md5 block without sha256 entry", 0, 43, true,
		  EXEC_BLOCK_MD5_MODULE_TAG },
		{ "sha256 block and allow", 43, 0, true,
		  EXEC_BLOCK_SHA256_MODULE_TAG },
		{ "prevention off", 43, 0, false, EXEC_BLOCK_NONE },
	};
	for (const auto &c : cases) {
		// Module tags add up, so the tables are emptied to leave each case with its own tags only.
		// The image's cache entry is not dropped between cases, so a verdict kept from the
		// previous case would fail here.
		ProcessBlocking_ClearTables();
		SetSystemTags({ c.Prevention ? 50u : 0u });
		if (c.Sha256Tag)
			TagSha256(c.Sha256Tag);
		if (c.Md5Tag)
			TagMd5(c.Md5Tag);
		EXPECT_EQ(ExecReport_Send(&Report, &Exec), c.Reason ? -1 : 0)
			<< c.Name;
		Decoded d = Last();
		EXPECT_EQ(d.Header.BlockReason, c.Reason) << c.Name;
		EXPECT_EQ(d.Header.Type,
			  c.Reason ? (uint32_t)KERNEL_MESSAGE_EXEC_BLOCKED :
				     (uint32_t)KERNEL_MESSAGE_EXEC)
			<< c.Name;
	}
	/* The allow tag on the same sha256 lifts the block. */
	TagSha256(46);
	// Tag 43 from the last case is still on the digest, as nothing has cleared the tables since.
	SetSystemTags({ 121 });
	EXPECT_EQ(ExecReport_Send(&Report, &Exec), 0);
}

TEST_F(ExecReportTest, MissingTextsAreSentEmptyAndNoTtyHasNoText)
{
	// ArgumentsLength and EnvironmentLength keep their old values, so this also shows that a null
	// pointer decides and not the length. Arguments and environment then travel as a single NUL of
	// length 1, while a null tty has length 0 and no bytes at all.
	Report.Arguments = nullptr;
	Report.Environment = nullptr;
	Report.Tty = nullptr;
	ASSERT_EQ(ExecReport_Send(&Report, &Exec), 0);
	Decoded d = Last();
	EXPECT_EQ(d.Arguments, std::string("\0", 1));
	EXPECT_EQ(d.Environment, std::string("\0", 1));
	EXPECT_EQ(d.Header.TtyLength, 0u);

	/* A failed argument walk leaves the environment at length 0: still sent as "". */
	Report.Arguments = Arguments;
	Report.Environment = Environment;
	Report.EnvironmentLength = 0;
	ExecReport_Send(&Report, &Exec);
	EXPECT_EQ(Last().Header.EnvironmentLength, 1u);
}

TEST_F(ExecReportTest, FailedHashIsReportedWithZeroDigestsAndAllowed)
{
	// With working hashes these same tags block the exec, so the result 0 below comes from the
	// failed computation alone.
	SetSystemTags({ 50 });
	TagSha256(43);
	Digests::Fails = true;
	EXPECT_EQ(ExecReport_Send(&Report, &Exec), 0);
	ASSERT_EQ(Kernel.Delivered.size(), 1u);
	Decoded d = Last();
	const uint8_t zero[32] = {};
	EXPECT_EQ(memcmp(d.Header.Md5, zero, 16), 0);
	EXPECT_EQ(memcmp(d.Header.Sha256, zero, 32), 0);
	EXPECT_EQ(d.Header.Type, (uint32_t)KERNEL_MESSAGE_EXEC);
}

TEST_F(ExecReportTest, RemovingTheBlockTagLiftsTheCachedVerdict)
{
	SetSystemTags({ 50 });
	TagSha256(43);
	EXPECT_EQ(ExecReport_Send(&Report, &Exec), -1);
	// The repeat must give the same verdict as the first send. Only the tag removal that follows
	// may change it, and it must do so without hashing the image again.
	EXPECT_EQ(ExecReport_Send(&Report, &Exec), -1);
	UntagSha256(43);
	EXPECT_EQ(ExecReport_Send(&Report, &Exec), 0);
	Decoded d = Last();
	EXPECT_EQ(d.Header.Type, (uint32_t)KERNEL_MESSAGE_EXEC);
	EXPECT_EQ(d.Header.BlockReason, 0u);
	/* The same cached image throughout: the verdict alone was computed again. */
	EXPECT_EQ(Digests::Computed, 1);
}

// The verdict has to reach the caller even when the agent cannot be told about it.
TEST_F(ExecReportTest, NoMessageBufferStillKeepsTheVerdict)
{
	SetSystemTags({ 50 });
	TagSha256(43);
	Report.Path = "/blocked";
	ExecReport_Send(&Report, &Exec); /* warm: cache nodes exist */
	size_t sent = Kernel.Delivered.size();
	// After the warming send the cache needs no new nodes, so the first allocation to fail is the
	// message buffer. On a cold cache the failure would hit something else.
	KmEnvUser_FailNthAllocation(1);
	EXPECT_EQ(ExecReport_Send(&Report, &Exec), -1);
	EXPECT_EQ(Kernel.Delivered.size(), sent);
}

TEST_F(ExecReportTest, LongPathAndTtyAreCutToTheirLimits)
{
	// SIZE - 1 characters and the NUL make exactly SIZE, the longest path that fits whole. The
	// tty's 100 characters do not fit: 63 remain, and the NUL brings the length to 64.
	std::string path(EXEC_REPORT_PATH_BUFFER_SIZE - 1, 'p');
	std::string tty(100, 't');
	Report.Path = path.c_str();
	Report.Tty = tty.c_str();
	ExecReport_Send(&Report, &Exec);
	Decoded d = Last();
	EXPECT_EQ(d.Header.PathLength, (uint64_t)EXEC_REPORT_PATH_BUFFER_SIZE);
	EXPECT_EQ(d.Header.TtyLength, 64u);
	EXPECT_EQ(d.Tty.back(), '\0');
}
} // namespace
