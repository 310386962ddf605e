/*
 * The message encoders against the golden byte vectors, which were written out by hand from
 * the layouts, and the texts always matching the lengths their header announces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_message_vectors.h"
#include "kernel_messages.h"

namespace
{
// Copies raw memory into a vector, so that one comparison covers both length and content.
std::vector<uint8_t> Bytes(const void *data, size_t size)
{
	const auto *bytes = static_cast<const uint8_t *>(data);

	return std::vector<uint8_t>(bytes, bytes + size);
}

TEST(KernelMessages, ExitMessageMatchesItsGoldenVector)
{
	// Left uninitialised on purpose of the comparison: the bytes can match reliably only if the
	// encoder writes all of them.
	ExitMessage message;

	ExitMessage_Encode(&message, GOLDEN_EXIT_TIME, GOLDEN_EXIT_EXEC_ID,
			   GOLDEN_EXIT_TGID);
	EXPECT_EQ(Bytes(&message, sizeof(message)),
		  Bytes(kGoldenExitMessage, sizeof(kGoldenExitMessage)));
}

// Nearly all fields get a value of their own, so two swapped fields would break the match with the
// vector. The text lengths come from sizeof and so include each terminator.
ExecMessage GoldenExecHeader()
{
	ExecMessage header{};

	header.Type = KERNEL_MESSAGE_EXEC_BLOCKED;
	header.Uid = 1000;
	header.Gid = 1001;
	header.Suid = 1002;
	header.Sgid = 1003;
	header.Euid = 0;
	header.Egid = 1005;
	header.Time = GOLDEN_EXEC_TIME;
	header.ExecId = 300;
	header.ParentExecId = 200;
	header.ProcessGroupExecId = 150;
	header.SessionRootExecId = 100;
	header.PathLength = sizeof(GOLDEN_EXEC_PATH);
	header.ArgumentsLength = sizeof(GOLDEN_EXEC_ARGUMENTS);
	header.EnvironmentLength = sizeof(GOLDEN_EXEC_ENVIRONMENT);
	header.TtyLength = sizeof(GOLDEN_EXEC_TTY);
	header.Tgid = 4242;
	header.ParentTgid = 4141;
	header.BlockReason = EXEC_BLOCK_SHA256_MODULE_TAG;
	for (uint8_t i = 0; i < 16; i++)
		header.Md5[i] = i;
	for (uint8_t i = 0; i < 32; i++)
		header.Sha256[i] = 0xA0 + i;
	return header;
}

TEST(KernelMessages, ExecMessageMatchesItsGoldenVector)
{
	ExecMessage header = GoldenExecHeader();
	size_t size = ExecMessage_Size(&header);
	// The 0xEE filling exposes any byte the encoder skips, which a zeroed buffer could hide.
	std::vector<uint8_t> buffer(size, 0xEE);

	ASSERT_EQ(size, sizeof(kGoldenExecMessage));
	ExecMessage_Encode(buffer.data(), &header, GOLDEN_EXEC_PATH,
			   GOLDEN_EXEC_ARGUMENTS, GOLDEN_EXEC_ENVIRONMENT,
			   GOLDEN_EXEC_TTY);
	EXPECT_EQ(buffer,
		  Bytes(kGoldenExecMessage, sizeof(kGoldenExecMessage)));
}

TEST(KernelMessages, AnExecWithoutTtyEndsWithItsEnvironment)
{
	ExecMessage header = GoldenExecHeader();
	header.TtyLength = 0;
	size_t size = ExecMessage_Size(&header);
	std::vector<uint8_t> buffer(size);

	ASSERT_EQ(size, sizeof(kGoldenExecMessage) - sizeof(GOLDEN_EXEC_TTY));
	ExecMessage_Encode(buffer.data(), &header, GOLDEN_EXEC_PATH,
			   GOLDEN_EXEC_ARGUMENTS, GOLDEN_EXEC_ENVIRONMENT,
			   nullptr);
	// The texts start at offset 148, after the fixed header. The headers differ in TtyLength, so
	// only the texts are compared.
	EXPECT_EQ(std::memcmp(buffer.data() + 148, kGoldenExecMessage + 148,
			      size - 148),
		  0);
	// With no tty text, the last byte is the terminator of the environment.
	EXPECT_EQ(buffer.back(), 0);
}

TEST(KernelMessages, TextsAreCutToTheirLengthAndAlwaysTerminated)
{
	ExecMessage header{};
	header.PathLength = 4; /* "/bin" of "/bin/ls" */
	header.ArgumentsLength = 1; /* the empty text */
	const char environment[] = { 'L', 'D', '_' }; /* not terminated */
	header.EnvironmentLength = 3;
	std::vector<uint8_t> buffer(ExecMessage_Size(&header), 0xEE);

	ExecMessage_Encode(buffer.data(), &header, "/bin/ls", "ignored",
			   environment, nullptr);
	// The announced lengths include the terminator: 4 gives "/bi" and a 0, 1 gives just a 0, and 3
	// gives "LD" and a 0, which makes 8 bytes in all. The source's own terminator is not relied
	// on.
	const std::vector<uint8_t> texts(buffer.begin() + 148, buffer.end());
	EXPECT_EQ(texts,
		  (std::vector<uint8_t>{ '/', 'b', 'i', 0, 0, 'L', 'D', 0 }));
}

TEST(KernelMessages, LengthsThatOverflowGiveNoSize)
{
	ExecMessage header{};
	// Adding the 148 header bytes would wrap around to 47, a size far too small for the text, so
	// the result must be 0 instead.
	header.PathLength = UINT64_MAX - 100;
	EXPECT_EQ(ExecMessage_Size(&header), 0u);
	CriticalFileMessage file{};
	file.PathLength = UINT64_MAX;
	EXPECT_EQ(CriticalFileMessage_Size(&file), 0u);
}

TEST(KernelMessages, CriticalFileMessageMatchesItsGoldenVector)
{
	CriticalFileMessage header{};
	header.Type = KERNEL_MESSAGE_FILE_READ;
	header.Time = GOLDEN_FILE_TIME;
	header.ExecId = 77;
	header.PathLength = sizeof(GOLDEN_FILE_PATH);
	header.Tgid = 1234;
	header.Mode = 0100640;
	header.Uid = 0;
	header.Gid = 42;
	size_t size = CriticalFileMessage_Size(&header);
	std::vector<uint8_t> buffer(size, 0xEE);

	// Stops the test on a wrong size, before anything is encoded into a buffer of that size.
	ASSERT_EQ(size, sizeof(kGoldenCriticalFileMessage));
	CriticalFileMessage_Encode(buffer.data(), &header, GOLDEN_FILE_PATH);
	EXPECT_EQ(buffer, Bytes(kGoldenCriticalFileMessage,
				sizeof(kGoldenCriticalFileMessage)));
}
} // namespace
