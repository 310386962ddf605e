/*
 * The critical-file watch table over a fake file system: the start (real paths, bound and
 * unbound watches, failures undone), lookups, replacements (only of the current watch, also
 * when threads race), the subtree walk of a moved directory, and the messages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_serviceable_kernel.h"
#include "file_watch.h"
#include "kernel_message.h"
#include "km_alloc.h"
#include "km_env_user.h"
#include "log_capture.h"
#include "qv_port.h"
#include "tgid_context.h"

namespace
{
/* Files of the fake file system, by path; "/etc" is a link to "/private/etc". */
std::map<std::string, FileWatchInode> g_Files;
// Only the address of this object counts: LookupInode hands it out as the file system, and the
// start test expects FileWatch_FileSystem() to return that same pointer.
const int g_FileSystem = 0;

// Only the exact name "/etc" is redirected; any other directory resolves to itself if it is in
// g_Files, and "/" resolves without an entry. Removing "/etc" from g_Files is therefore enough to
// make a start fail.
int ResolveDirectory(const char *path, char *buffer, size_t size)
{
	std::string name(path);
	std::string resolved = name == "/etc" ? "/private/etc" : name;

	if (name != "/" && !g_Files.count(name))
		return -ENOENT;
	// Equality is refused as well, because the terminator needs a byte: "/private/etc" has 12
	// characters and needs a buffer of 13.
	if (resolved.size() >= size)
		return -ENAMETOOLONG;
	std::memcpy(buffer, resolved.c_str(), resolved.size() + 1);
	return 0;
}

// Looks files up by the unresolved path, as g_Files has no "/private/etc/..." keys. On a miss both
// outputs are left untouched.
bool LookupInode(const char *path, FileWatchInode *inode,
		 const void **fileSystem)
{
	auto found = g_Files.find(path);

	if (found == g_Files.end())
		return false;
	*inode = found->second;
	*fileSystem = &g_FileSystem;
	return true;
}

const FileWatchOps kOps = { ResolveDirectory, LookupInode };

// The second field, the device, is 0 for each file made here, so the tests look watches up with
// device 0 and use another device to provoke a miss.
FileWatchInode File(uint64_t number, uint16_t mode = 0100644, uint32_t uid = 0,
		    uint32_t gid = 0)
{
	return FileWatchInode{ number, 0, mode, uid, gid };
}

class FileWatchTest : public ::testing::Test {
    protected:
	static constexpr uint32_t kAgentPort = 99;
	static constexpr uint32_t kExecId = 777;

	FakeServiceableKernel Kernel;
	FakeServiceableKernel::Socket *Agent = nullptr;

	// The heap counters are reset first so that they cover every later allocation. The watch table
	// is not started here: each test does that itself, after arranging the files or allocation
	// failures it wants.
	void SetUp() override
	{
		DebugHeapInit();
		g_Files = { { "/etc", File(2, 040755) },
			    { "/etc/passwd", File(10) },
			    { "/etc/shadow", File(11, 0100640, 0, 42) },
			    { "/etc/audit", File(20, 040750) },
			    { "/etc/audit/audit.rules", File(21) } };
		ASSERT_EQ(TgidContextState_Initialize(), 0);
		ASSERT_EQ(QvPortOpen(&g_UsermodePort, 1), 0);
		Agent = Kernel.Bind(kAgentPort);
		QvPort_RegisterAgent(Agent, kAgentPort);
	}

	// The heap is compared only once the table, agent, port and contexts are all gone, so a watch
	// reference that a test forgets to put shows up here as an imbalance.
	void TearDown() override
	{
		struct DebugHeapStats stats;

		FileWatchTable_Exit();
		FakeServiceableKernel::Release(Agent);
		QvPortClose(g_UsermodePort);
		TgidContextState_Shutdown();
		DebugHeapGetStats(&stats);
		EXPECT_EQ(stats.Allocs, stats.Frees)
			<< "allocations outstanding";
	}

	// Gives the test process a context with kExecId. Without one, FileWatch_Send delivers nothing,
	// so tests that expect messages call this first.
	static void TrackThisProcess()
	{
		TgidContext *context = TgidContext_Create(getpid(), kExecId);

		TgidContextState_Add(context, true);
		TgidContext_Put(context);
	}

	/* Watches and resolved paths alive. */
	static long long Outstanding()
	{
		// This is the balance of the whole debug heap, not of the watches alone. Tests that create
		// other objects compare it with an earlier reading instead of with 0.
		struct DebugHeapStats stats;

		DebugHeapGetStats(&stats);
		return (long long)(stats.Allocs - stats.Frees);
	}

	/* Inode number bound to the current watch of `path`; 0 unbound, -1 not watched. */
	static long long BoundNumber(const char *path)
	{
		FileWatch *watch = FileWatch_GetByName(path);
		long long number;

		if (!watch)
			return -1;
		// The number is read before the put, since the watch may be freed once the reference is
		// dropped.
		number = watch->Bound ? (long long)watch->Inode.Number : 0;
		FileWatch_Put(watch);
		return number;
	}

	struct Received {
		CriticalFileMessage Header;
		std::string Path;
	};

	std::vector<Received> Messages()
	{
		std::vector<Received> out;

		for (const auto &message : Kernel.Delivered) {
			Received received{};

			// Skips payloads too short for the header, such as a 20-byte ExitMessage, before the
			// copy below reads that many bytes.
			if (message.Payload.size() < sizeof(received.Header))
				continue;
			std::memcpy(&received.Header, message.Payload.data(),
				    sizeof(received.Header));
			if (received.Header.Type !=
				    KERNEL_MESSAGE_FILE_WRITTEN &&
			    received.Header.Type != KERNEL_MESSAGE_FILE_READ)
				continue;
			// PathLength counts the terminator, so "/etc/shadow" announces 12 bytes, and the last
			// payload byte has to be 0 for the string built below to end inside the payload.
			EXPECT_EQ(message.Payload.size(),
				  sizeof(received.Header) +
					  received.Header.PathLength);
			EXPECT_EQ(message.Payload.back(), 0);
			received.Path = reinterpret_cast<const char *>(
				message.Payload.data() +
				sizeof(received.Header));
			out.push_back(received);
		}
		return out;
	}
};

TEST_F(FileWatchTest, StartBindsTheFilesThatExistAndWatchesTheOthersByName)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	EXPECT_EQ(FileWatch_FileSystem(), &g_FileSystem);
	/* Real paths: the table path with its first part resolved. */
	EXPECT_EQ(BoundNumber("/etc"), 2);
	// Names are kept by real path: "/etc/passwd" is found as "/private/etc/passwd" and not under
	// its table spelling. "/etc" itself keeps its name, although the fake resolves it elsewhere
	// when it is a parent directory.
	EXPECT_EQ(BoundNumber("/private/etc/passwd"), 10);
	EXPECT_EQ(BoundNumber("/private/etc/audit/audit.rules"), 21);
	EXPECT_EQ(BoundNumber("/private/etc/my.cnf"), 0);
	EXPECT_EQ(BoundNumber("/private/etc/ld.so.preload"), 0);
	EXPECT_EQ(BoundNumber("/etc/passwd"), -1);

	FileWatch *shadow = FileWatch_GetByInode(11, 0);
	ASSERT_NE(shadow, nullptr);
	EXPECT_STREQ(shadow->Path, "/etc/shadow");
	EXPECT_EQ(shadow->Flags, FILE_WATCH_READS | FILE_WATCH_WRITES);
	EXPECT_EQ(shadow->Inode.Gid, 42u);
	FileWatch_Put(shadow);
	EXPECT_EQ(FileWatch_GetByInode(11, 5), nullptr) << "device differs";
	EXPECT_EQ(FileWatch_GetByInode(12, 0), nullptr);

	EXPECT_TRUE(FileWatch_MayBeBound(10));
	EXPECT_FALSE(FileWatch_MayBeBound(0)) << "unbound watches hold 0";
	EXPECT_FALSE(FileWatch_MayBeBound(12));
	EXPECT_TRUE(FileWatch_MayBeNamed("audit.rules", 11));
	// The second argument is the length of the name. A 10-character prefix of the watched
	// "audit.rules" must not pass for the whole name.
	EXPECT_FALSE(FileWatch_MayBeNamed("audit.rule", 10));
	EXPECT_FALSE(FileWatch_MayBeNamed("group", 5));
}

TEST_F(FileWatchTest, AStartThatFailsLogsItsPathAndUndoesEverything)
{
	{
		LogCapture log;

		// "/etc/passwd" stays in g_Files, but its directory no longer resolves, so the start fails
		// at that path and has to release whatever it had allocated.
		g_Files.erase("/etc");
		EXPECT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_UNSUCCESSFUL);
		EXPECT_EQ(
			log.Lines,
			std::vector<std::string>{
				"serviceable_lsm: qv_realpath: did not find path for /etc/passwd" });
		EXPECT_EQ(Outstanding(), 0);
	}
	g_Files["/etc"] = File(2, 040755);
	// Fails the first allocation of the start, then the second, and so on, until a start needs
	// fewer than nth and succeeds. Each failed start must leave nothing allocated; the successful
	// one is torn down by TearDown.
	for (uint32_t nth = 1;; nth++) {
		KmEnvUser_FailNthAllocation(nth);
		int32_t status = FileWatchTable_Init(&kOps);
		KmEnvUser_FailNthAllocation(0);
		if (status == SV_STATUS_SUCCESS)
			break;
		EXPECT_EQ(status, SV_STATUS_INSUFFICIENT_RESOURCES) << nth;
		EXPECT_EQ(Outstanding(), 0) << nth;
	}
}

TEST_F(FileWatchTest, AReplacementFollowsTheNewInodeAndDropsTheOld)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	FileWatch *old = FileWatch_GetByInode(10, 0);
	ASSERT_NE(old, nullptr);
	FileWatchInode replacement = File(30, 0100600, 5, 6);

	// FileWatch_Update uses up the caller's reference to the old watch, so `old` is never put
	// here. The watch it returns carries a reference of its own, which the caller must put.
	FileWatch *fresh = FileWatch_Update(old, &replacement);
	ASSERT_NE(fresh, nullptr);
	EXPECT_STREQ(fresh->Path, "/etc/passwd");
	EXPECT_EQ(fresh->Inode.Mode, 0100600);
	FileWatch_Put(fresh);
	EXPECT_EQ(FileWatch_GetByInode(10, 0), nullptr);
	EXPECT_FALSE(FileWatch_MayBeBound(10));
	EXPECT_EQ(BoundNumber("/private/etc/passwd"), 30);

	/* Unbound (unlink), then bound again (a link or an open finds a file there). */
	FileWatch_Put(FileWatch_Update(FileWatch_GetByInode(30, 0), nullptr));
	EXPECT_EQ(BoundNumber("/private/etc/passwd"), 0);
	EXPECT_FALSE(FileWatch_MayBeBound(30));
	replacement.Number = 31;
	// An unbound watch has no inode number to be found by, so it is fetched by its real path this
	// time.
	FileWatch_Put(FileWatch_Update(
		FileWatch_GetByName("/private/etc/passwd"), &replacement));
	EXPECT_EQ(BoundNumber("/private/etc/passwd"), 31);
}

TEST_F(FileWatchTest, OnlyTheCurrentWatchIsReplaced)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	FileWatch *first = FileWatch_GetByName("/private/etc/passwd");
	FileWatch *second = FileWatch_GetByName("/private/etc/passwd");
	FileWatchInode a = File(40), b = File(41);
	// Counts allocations, not references, so holding the old watch twice does not raise it. One
	// replacement for one freed watch brings the balance back to this value.
	long long before = Outstanding();

	FileWatch *winner = FileWatch_Update(first, &a);
	ASSERT_NE(winner, nullptr);
	/* `second` saw the same old watch: its replacement is dropped, the winner stays. */
	EXPECT_EQ(FileWatch_Update(second, &b), nullptr);
	EXPECT_EQ(BoundNumber("/private/etc/passwd"), 40);
	EXPECT_EQ(FileWatch_GetByInode(41, 0), nullptr);
	FileWatch_Put(winner);
	EXPECT_EQ(Outstanding(), before) << "one watch for the path, no more";
}

TEST_F(FileWatchTest, AReplacementThatCannotBeAllocatedEndsTheWatch)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	FileWatchInode replacement = File(50);

	KmEnvUser_FailNthAllocation(1);
	EXPECT_EQ(FileWatch_Update(FileWatch_GetByInode(10, 0), &replacement),
		  nullptr);
	KmEnvUser_FailNthAllocation(0);
	// -1 means the path is no longer watched at all, unlike the 0 of a watch that is merely
	// unbound.
	EXPECT_EQ(BoundNumber("/private/etc/passwd"), -1);
	EXPECT_EQ(FileWatch_GetByInode(10, 0), nullptr);
}

TEST_F(FileWatchTest, AttributeChangesTakeOnlyWhatTheyChange)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	// Each field differs from what the watch holds, including inode number 0, so a field copied
	// without its flag would show in the checks below.
	FileWatchInode changed = File(0, 0100600, 7, 8);

	FileWatch *watch = FileWatch_UpdateAttributes(
		FileWatch_GetByInode(11, 0), FILE_WATCH_ATTR_MODE, &changed);
	ASSERT_NE(watch, nullptr);
	EXPECT_EQ(watch->Inode.Number, 11u);
	EXPECT_EQ(watch->Inode.Mode, 0100600);
	EXPECT_EQ(watch->Inode.Uid, 0u);
	EXPECT_EQ(watch->Inode.Gid, 42u);
	// The returned watch is passed straight back in, handing over its reference. The mode set by
	// the first call must survive this one, which names only the owner and group.
	watch = FileWatch_UpdateAttributes(
		watch, FILE_WATCH_ATTR_UID | FILE_WATCH_ATTR_GID, &changed);
	ASSERT_NE(watch, nullptr);
	EXPECT_EQ(watch->Inode.Mode, 0100600);
	EXPECT_EQ(watch->Inode.Uid, 7u);
	EXPECT_EQ(watch->Inode.Gid, 8u);
	FileWatch_Put(watch);
	EXPECT_EQ(BoundNumber("/private/etc/shadow"), 11);
}

TEST_F(FileWatchTest, MessagesCarryTheWatchAndTheActingGroup)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	FileWatch *shadow = FileWatch_GetByInode(11, 0);
	ASSERT_NE(shadow, nullptr);

	FileWatch_Send(shadow, KERNEL_MESSAGE_FILE_READ);
	EXPECT_TRUE(Messages().empty()) << "an untracked process sends nothing";
	TrackThisProcess();
	FileWatch_Send(shadow, KERNEL_MESSAGE_FILE_READ);
	// Sending leaves the caller's reference alone: the same watch was sent twice and is put once,
	// here.
	FileWatch_Put(shadow);

	auto messages = Messages();
	ASSERT_EQ(messages.size(), 1u);
	const CriticalFileMessage &header = messages[0].Header;
	EXPECT_EQ(header.Type, (uint32_t)KERNEL_MESSAGE_FILE_READ);
	EXPECT_EQ(header.ExecId, kExecId);
	EXPECT_EQ(header.Reserved, 0u);
	EXPECT_EQ(header.Tgid, (uint32_t)getpid());
	EXPECT_EQ(header.Mode, 0100640u);
	EXPECT_EQ(header.Uid, 0u);
	EXPECT_EQ(header.Gid, 42u);
	EXPECT_EQ(header.PathLength, sizeof("/etc/shadow"));
	// The message carries the table path, not the real path "/private/etc/shadow" that lookups by
	// name use.
	EXPECT_EQ(messages[0].Path, "/etc/shadow");
}

TEST_F(FileWatchTest, MovingAWatchedDirectoryReplacesAndReportsTheWatchesBelow)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	TrackThisProcess();
	FileWatchWalk walk;

	/* /etc/audit renamed away: its files lose their paths. */
	ASSERT_EQ(FileWatchWalk_Begin(&walk), SV_STATUS_SUCCESS);
	// Of these three visits only one may report: "other" is not watched, and the repeated visit
	// finds the watch already unbound.
	FileWatchWalk_Visit(&walk, "/private/etc/audit/other", nullptr);
	FileWatchWalk_Visit(&walk, "/private/etc/audit/audit.rules", nullptr);
	FileWatchWalk_Visit(&walk, "/private/etc/audit/audit.rules", nullptr);
	FileWatchWalk_End(&walk);
	EXPECT_EQ(BoundNumber("/private/etc/audit/audit.rules"), 0);
	auto messages = Messages();
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].Path, "/etc/audit/audit.rules");
	EXPECT_EQ(messages[0].Header.Type,
		  (uint32_t)KERNEL_MESSAGE_FILE_WRITTEN);

	/* And back: the file below is bound again. */
	FileWatchInode moved = File(60);
	ASSERT_EQ(FileWatchWalk_Begin(&walk), SV_STATUS_SUCCESS);
	FileWatchWalk_Visit(&walk, "/private/etc/audit/audit.rules", &moved);
	FileWatchWalk_End(&walk);
	EXPECT_EQ(BoundNumber("/private/etc/audit/audit.rules"), 60);
	EXPECT_EQ(Messages().size(), 2u);

	// Lets two allocations succeed before one fails. FileWatchWalk_End is not called after a
	// failed begin, so the begin must free those two itself or the check in TearDown fails.
	KmEnvUser_FailNthAllocation(3);
	EXPECT_EQ(FileWatchWalk_Begin(&walk), SV_STATUS_INSUFFICIENT_RESOURCES);
	KmEnvUser_FailNthAllocation(0);
}

/*
 * Threads replace the same watch at once (new files, new modes) while another looks it up
 * by inode: every path keeps exactly one current watch, and every replaced one is freed.
 */
TEST_F(FileWatchTest, RacingReplacementsLeaveOneWatchPerPath)
{
	ASSERT_EQ(FileWatchTable_Init(&kOps), SV_STATUS_SUCCESS);
	const long long settled = Outstanding();
	std::atomic<bool> stop{ false };
	std::atomic<int> replaced{ 0 };
	std::vector<std::thread> threads;

	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 2000; i++) {
				FileWatch *watch = FileWatch_GetByName(
					"/private/etc/passwd");
				// Each thread has its own range of numbers: thread 0 binds 1000 to 2999 and thread
				// 2 binds 21000 to 22999. The odd threads change only the mode, so their numbers
				// are never bound.
				FileWatchInode next =
					File(1000 + t * 10000 + i);

				ASSERT_NE(watch, nullptr);
				/* Half the threads change the mode only. */
				watch = t % 2 ? FileWatch_UpdateAttributes(
							watch,
							FILE_WATCH_ATTR_MODE,
							&next) :
						FileWatch_Update(watch, &next);
				// Null means another thread replaced the watch first; the reference passed in is
				// already used up, so there is nothing to put.
				if (watch) {
					replaced++;
					FileWatch_Put(watch);
				}
			}
		});
	}
	std::thread reader([&] {
		while (!stop) {
			// These are the numbers thread 0 binds in its first 100 rounds, so lookups can meet a
			// watch while it is being replaced.
			for (uint64_t number = 1000; number < 1100; number++) {
				FileWatch *watch =
					FileWatch_GetByInode(number, 0);
				if (watch) {
					EXPECT_EQ(watch->Inode.Number, number);
					FileWatch_Put(watch);
				}
			}
		}
	});
	for (auto &thread : threads)
		thread.join();
	stop = true;
	reader.join();

	EXPECT_GT(replaced.load(), 0);
	EXPECT_EQ(Outstanding(), settled);
	// The watch starts bound to 10 and the lowest number a thread binds is 1000, so this proves
	// that at least one full replacement took effect.
	EXPECT_GT(BoundNumber("/private/etc/passwd"), 999);
}
} // namespace
