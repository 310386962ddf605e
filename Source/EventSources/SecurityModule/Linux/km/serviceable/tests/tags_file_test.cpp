/*
 * The tags files: records in one write or field by field, every malformed record refused
 * whole, the tag tables' add and remove rules, and the system tags that switch prevention and
 * network telemetry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "km_env_user.h"
#include "log_capture.h"
#include "tag_list.h"
#include "tags_file.h"

namespace
{
// Stands in for the telemetry hooks. The ops table holds plain function pointers without a context
// argument, so the counts and the result to return are static, and SetUp has to reset them for
// each test.
struct TelemetryCalls {
	static int Registered;
	static int Unregistered;
	static int Result;
	static int Register()
	{
		Registered++;
		return Result;
	}
	static int Unregister()
	{
		Unregistered++;
		return Result;
	}
};
int TelemetryCalls::Registered;
int TelemetryCalls::Unregistered;
int TelemetryCalls::Result;
const TelemetryOps kTelemetryOps = { TelemetryCalls::Register,
				     TelemetryCalls::Unregister };

/* Bytes of a record: digest, count, tags. */
class Record {
    public:
	// Returns the record itself so that the fields can be chained in the order in which they are
	// to lie in the file.
	Record &Bytes(const std::vector<uint8_t> &bytes)
	{
		Data.insert(Data.end(), bytes.begin(), bytes.end());
		return *this;
	}
	Record &Count(uint32_t count)
	{
		return Raw(&count, sizeof(count));
	}
	Record &Tag(uint64_t tag)
	{
		return Raw(&tag, sizeof(tag));
	}
	std::vector<uint8_t> Data;

    private:
	// Appends the value's bytes in host order and without padding, so a SHA-256 record with two
	// tags is 32 + 4 + 2 * 8 = 52 bytes.
	Record &Raw(const void *p, size_t n)
	{
		auto *b = static_cast<const uint8_t *>(p);
		Data.insert(Data.end(), b, b + n);
		return *this;
	}
};

// Gives each test empty tables and fresh telemetry counts, and checks afterwards that what the
// test allocated was freed again, on the failing paths too.
class TagsFileTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		DebugHeapInit();
		TelemetryCalls::Registered = TelemetryCalls::Unregistered = 0;
		TelemetryCalls::Result = 0;
		ProcessBlocking_SetTelemetryOps(&kTelemetryOps);
		ProcessBlocking_InitTables();
	}
	void TearDown() override
	{
		DebugHeapStats stats;

		// The tables own the entries and tags that were applied, so they are emptied before the
		// allocations are compared with the frees.
		ProcessBlocking_ClearTables();
		// The injected failures are global settings; left armed, they would hit the next test.
		KmEnvUser_FailNthAllocation(0);
		KmEnvUser_FailNthUserCopy(0);
		DebugHeapGetStats(&stats);
		EXPECT_EQ(stats.Allocs, stats.Frees)
			<< "allocations outstanding";
	}

	/* Opens the file, writes each part in its own call, closes; the results in order. */
	static std::vector<long>
	WriteRecord(uint32_t type,
		    const std::vector<std::vector<uint8_t>> &writes)
	{
		std::vector<long> results;
		TagsFileState *state = ProcTagsFileOpen(type);

		// Goes on writing after a refused part, so the results also show whether the open file
		// still takes anything after an error.
		for (const auto &w : writes)
			results.push_back(
				ProcTagsFileWrite(state, w.data(), w.size()));
		ProcTagsFileClose(state);
		return results;
	}

	const std::vector<uint8_t> Sha = Digest(32, 0x11);
	const std::vector<uint8_t> Md5 = Digest(16, 0x22);
};

TEST_F(TagsFileTest, RecordInOneWriteCreatesTheEntryWithItsTags)
{
	// The second tag needs more than 32 bits, so reading it back shows that the whole 64-bit value
	// is kept.
	auto r = Record().Bytes(Sha).Count(2).Tag(43).Tag(0x10000002E);
	uint32_t generation = ProcessBlocking_TagGeneration();

	EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_SHA256, { r.Data }),
		  std::vector<long>{ (long)r.Data.size() });
	EXPECT_EQ(TagsOf(true, Sha),
		  (std::vector<uint64_t>{ 43, 0x10000002E }));
	EXPECT_TRUE(TagsOf(false, Md5).empty());
	// The generation moves once for the record, not once for each of its two tags.
	EXPECT_EQ(ProcessBlocking_TagGeneration(), generation + 1);
}

TEST_F(TagsFileTest, RecordFieldByFieldHasTheSameEffect)
{
	auto tags = Record().Tag(7).Tag(8);

	// Each write returns its own length: 16 for the digest, 4 for the count and 2 * 8 for the
	// tags.
	EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_MD5,
			      { Md5, Record().Count(2).Data, tags.Data }),
		  (std::vector<long>{ 16, 4, 16 }));
	EXPECT_EQ(TagsOf(false, Md5), (std::vector<uint64_t>{ 7, 8 }));
}

TEST_F(TagsFileTest, MalformedRecordsFailAndAreNeverApplied)
{
	struct Case {
		const char *Name;
		std::vector<std::vector<uint8_t>> Writes;
		std::vector<long> Results;
		// Set where the first record was complete before the bad write came, so its tag 43 must
		// remain in the table.
		bool FirstApplied = false;
	};
	auto count2 = Record().Count(2).Data;
	// Fields may arrive in separate writes, but a single field may not be split. In "tag cut
	// short" the first write is taken (32 + 4 = 36) and the 7 bytes that follow are one short of a
	// tag. In the last case 32 + 4 + 8 = 44 bytes complete the record, and tag 44 of the second
	// one must not show up.
	const Case cases[] = {
		{ "count split over two writes",
		  { Sha, { count2[0], count2[1] }, { count2[2], count2[3] } },
		  { 32, -EINVAL, -EINVAL } },
		{ "short digest", { Digest(31, 0x11) }, { -EINVAL } },
		{ "count over 1024",
		  { Record().Bytes(Sha).Count(1025).Data },
		  { -EINVAL } },
		{ "tag cut short",
		  { Record().Bytes(Sha).Count(1).Data,
		    { 1, 2, 3, 4, 5, 6, 7 } },
		  { 36, -EINVAL } },
		{ "bytes after the last tag",
		  { Record().Bytes(Sha).Count(1).Tag(43).Tag(44).Data },
		  { -EINVAL } },
		{ "second record on one open",
		  { Record().Bytes(Sha).Count(1).Tag(43).Data,
		    Record().Bytes(Sha).Count(1).Tag(44).Data },
		  { 44, -EINVAL },
		  true },
	};
	for (const auto &c : cases) {
		// All cases use the same digest, so a tag left by one case would be taken for a result of
		// the next.
		ProcessBlocking_ClearTables();
		EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_SHA256, c.Writes),
			  c.Results)
			<< c.Name;
		EXPECT_EQ(TagsOf(true, Sha),
			  c.FirstApplied ? std::vector<uint64_t>{ 43 } :
					   std::vector<uint64_t>{})
			<< c.Name;
	}
}

TEST_F(TagsFileTest, CountOf1024IsAcceptedAndZeroCompletesWithoutEffect)
{
	Record r;
	// The largest count that is accepted; 1025 is refused in the test above. The record is 32 + 4
	// + 1024 * 8 = 8228 bytes long.
	r.Bytes(Sha).Count(1024);
	for (uint64_t i = 0; i < 1024; i++)
		r.Tag(1000 + i);
	EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_SHA256, { r.Data }),
		  std::vector<long>{ (long)r.Data.size() });
	// TagsOf returns at most 8 tags, so this shows that the entry has at least that many, not that
	// all 1024 are there.
	EXPECT_EQ(TagsOf(true, Sha).size(), 8u);

	uint32_t generation = ProcessBlocking_TagGeneration();
	// A count of 0 completes the record right after the count, 16 + 4 = 20 bytes, and neither
	// creates an entry nor moves the generation.
	EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_MD5,
			      { Record().Bytes(Md5).Count(0).Data }),
		  std::vector<long>{ 20 });
	EXPECT_EQ(ProcessBlocking_TagGeneration(), generation);
	EXPECT_TRUE(TagsOf(false, Md5).empty());
}

TEST_F(TagsFileTest, AddMergesWithoutDuplicatesAndRemoveDeletesTheLastTag)
{
	WriteRecord(TAGS_FILE_ADD_SHA256,
		    { Record().Bytes(Sha).Count(2).Tag(5).Tag(6).Data });
	// Of 6, 7 and 5 only 7 is new. It goes to the end, and the tags already there keep their
	// order.
	WriteRecord(TAGS_FILE_ADD_SHA256,
		    { Record().Bytes(Sha).Count(3).Tag(6).Tag(7).Tag(5).Data });
	EXPECT_EQ(TagsOf(true, Sha), (std::vector<uint64_t>{ 5, 6, 7 }));

	// Tag 99 is not in the entry; it is passed over and does not keep 6 from being removed.
	WriteRecord(TAGS_FILE_REMOVE_SHA256,
		    { Record().Bytes(Sha).Count(2).Tag(6).Tag(99).Data });
	EXPECT_EQ(TagsOf(true, Sha), (std::vector<uint64_t>{ 5, 7 }));
	WriteRecord(TAGS_FILE_REMOVE_SHA256,
		    { Record().Bytes(Sha).Count(2).Tag(5).Tag(7).Data });
	uint64_t none[1];
	size_t count;
	// Asks GetTags directly, because TagsOf gives an empty vector both for a missing entry and for
	// one without tags. The false result shows that the entry itself is gone.
	EXPECT_FALSE(
		ProcessBlocking_GetTags(true, Sha.data(), none, 1, &count));
}

/*
 * Threads sharing one open write whole records at once (io_uring reaches the state without
 * the file's position lock): writes take turns, so exactly one record is applied and every
 * other write finds it complete and fails. Also run under ThreadSanitizer.
 */
TEST_F(TagsFileTest, ConcurrentWritesOnOneOpenTakeTurns)
{
	constexpr int kWriters = 6;

	// Which writer comes first depends on scheduling, so the race is run many times, each round
	// with an empty table and a new open.
	for (int round = 0; round < 40; round++) {
		ProcessBlocking_ClearTables();
		TagsFileState *state = ProcTagsFileOpen(TAGS_FILE_ADD_SHA256);
		std::vector<std::vector<uint8_t>> records;
		std::vector<long> results(kWriters);
		std::vector<std::thread> writers;

		for (int i = 0; i < kWriters; i++)
			records.push_back(Record().Bytes(Sha)
						  .Count(2)
						  .Tag(100 + i)
						  .Tag(200 + i)
						  .Data);
		// The records are complete before the first thread starts and each thread stores into its
		// own element of `results`, so the state is the one thing the writers contend for.
		for (int i = 0; i < kWriters; i++)
			writers.emplace_back([&, i] {
				results[i] = ProcTagsFileWrite(
					state, records[i].data(),
					records[i].size());
			});
		// The writers use the state until they return, so they are joined before it is closed.
		for (auto &writer : writers)
			writer.join();
		ProcTagsFileClose(state);

		int applied = -1;
		for (int i = 0; i < kWriters; i++) {
			if (results[i] == (long)records[i].size()) {
				EXPECT_EQ(applied, -1) << "two records applied";
				applied = i;
			} else {
				EXPECT_EQ(results[i], -EINVAL);
			}
		}
		ASSERT_NE(applied, -1);
		// Both tags must come from the winner: for writer 3 they are 103 and 203. A mix such as
		// 103 and 204 would mean that two writes had interleaved.
		EXPECT_EQ(TagsOf(true, Sha),
			  (std::vector<uint64_t>{ 100u + applied,
						  200u + applied }));
	}
}

TEST_F(TagsFileTest, RemovingFromADigestWithoutEntryFailsWithNoMemory)
{
	// The record itself is well formed; what fails is applying it, and the write returns that
	// error instead of its 28 bytes.
	EXPECT_EQ(WriteRecord(TAGS_FILE_REMOVE_MD5,
			      { Record().Bytes(Md5).Count(1).Tag(43).Data }),
		  std::vector<long>{ -ENOMEM });
}

TEST_F(TagsFileTest, FailuresToCopyOrAllocateFailTheWrite)
{
	auto r = Record().Bytes(Sha).Count(1).Tag(43).Data;

	// A record written in one call is still copied from the user in several steps, so the second
	// copy can fail after the first has succeeded.
	KmEnvUser_FailNthUserCopy(2);
	EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_SHA256, { r }),
		  std::vector<long>{ -EFAULT });
	KmEnvUser_FailNthUserCopy(0);
	/* The state, then the tag node, then the entry. */
	KmEnvUser_FailNthAllocation(2);
	EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_SHA256, { r }),
		  std::vector<long>{ -ENOMEM });
	// Here the tag node already exists when the entry's allocation fails; TearDown's comparison
	// shows that it is freed.
	KmEnvUser_FailNthAllocation(3);
	EXPECT_EQ(WriteRecord(TAGS_FILE_ADD_SHA256, { r }),
		  std::vector<long>{ -ENOMEM });
	KmEnvUser_FailNthAllocation(0);
	// None of the three failed writes may leave an entry behind.
	EXPECT_TRUE(TagsOf(true, Sha).empty());
	KmEnvUser_FailNthAllocation(1);
	EXPECT_EQ(ProcTagsFileOpen(TAGS_FILE_SYSTEM), nullptr);
}

TEST_F(TagsFileTest, ClosingAnIncompleteRecordLogsItsState)
{
	LogCapture log;

	// The digest alone is a valid first part, so the write succeeds and the missing rest is
	// noticed on close.
	WriteRecord(TAGS_FILE_ADD_SHA256, { Sha });
	ASSERT_EQ(log.Lines.size(), 1u);
	EXPECT_NE(log.Lines[0].find(
			  "ProcTagsFileClose: tags file type 1, bad state 1"),
		  std::string::npos)
		<< log.Lines[0];
}

TEST_F(TagsFileTest, SystemTagsSwitchPreventionAndTelemetryAndLogOnlyChanges)
{
	LogCapture log;
	// A system record has no digest: 4 + 2 * 8 = 20 bytes. The low 16 bits of 0x7000022A are
	// 0x022A, which is 554.
	auto record = Record().Count(2).Tag(121).Tag(0x7000022A).Data;

	EXPECT_EQ(WriteRecord(TAGS_FILE_SYSTEM, { record }),
		  std::vector<long>{ 20 });
	EXPECT_TRUE(ProcessBlocking_PreventionEnabled());
	EXPECT_TRUE(ProcessBlocking_TelemetryEnabled());
	ASSERT_EQ(log.Lines.size(), 2u);
	EXPECT_NE(log.Lines[0].find("prevention is enabled"),
		  std::string::npos);
	EXPECT_NE(log.Lines[1].find("network telemetry is enabled"),
		  std::string::npos);
	WriteRecord(TAGS_FILE_SYSTEM, { record });
	EXPECT_EQ(log.Lines.size(), 2u);
	// The repeated record logs nothing, yet it calls the register hook a second time.
	EXPECT_EQ(TelemetryCalls::Registered, 2);

	/* An empty record changes nothing; a record without either turns both off. */
	WriteRecord(TAGS_FILE_SYSTEM, { Record().Count(0).Data });
	EXPECT_TRUE(ProcessBlocking_PreventionEnabled());
	// The hook's failure is logged but does not keep telemetry on: the flag is cleared all the
	// same.
	TelemetryCalls::Result = -EUNATCH;
	WriteRecord(TAGS_FILE_SYSTEM, { Record().Count(1).Tag(51).Data });
	EXPECT_FALSE(ProcessBlocking_PreventionEnabled());
	EXPECT_FALSE(ProcessBlocking_TelemetryEnabled());
	EXPECT_EQ(TelemetryCalls::Unregistered, 1);
	EXPECT_NE(
		log.Lines.back().find(
			"SetCurrentSystemTags: unable to disable network telemetry: -"),
		std::string::npos)
		<< log.Lines.back();
}

/* The verdict of an image's hashes under the module tags. */
class VerdictTest : public TagsFileTest {
    protected:
	uint16_t Verdict()
	{
		// A new entry for each call, so that no verdict cached by an earlier call can be returned.
		CachedImageHash entry = {};
		memcpy(entry.Sha256, Sha.data(), 32);
		memcpy(entry.Md5, Md5.data(), 16);
		return ProcessBlocking_CheckHashes(&entry);
	}
	void Tag(bool sha256, const std::vector<uint64_t> &tags)
	{
		Apply(sha256 ? AddSha256ModuleTags : AddMd5ModuleTags, sha256,
		      tags);
	}
	void Untag(bool sha256, const std::vector<uint64_t> &tags)
	{
		Apply(sha256 ? RemoveSha256ModuleTags : RemoveMd5ModuleTags,
		      sha256, tags);
	}

    private:
	// `change` and `sha256` have to agree, since the flag selects the digest and the two tables
	// take digests of different lengths. The list head may live on the stack because the call
	// consumes the nodes before it returns.
	void Apply(int32_t (*change)(const uint8_t *, KmListEntry *),
		   bool sha256, const std::vector<uint64_t> &tags)
	{
		KmListEntry list;
		change(sha256 ? Sha.data() : Md5.data(),
		       MakeTagList(&list, tags));
	}
};

TEST_F(VerdictTest, AllowTagWinsAndSha256BlockComesBeforeMd5Block)
{
	struct Case {
		const char *Name;
		std::vector<uint64_t> Sha256Tags, Md5Tags;
		uint16_t Reason;
	};
	// Tag 43 (0x2B) blocks and 46 (0x2E) allows. 0x5000002B and 0x12340000002B both end in 0x002B
	// and so act as 43, while 0x2B00 has the same byte in the wrong place and does nothing.
	const Case cases[] = {
		{ "untagged", {}, {}, EXEC_BLOCK_NONE },
		{ "sha256 block", { 43 }, {}, EXEC_BLOCK_SHA256_MODULE_TAG },
		{ "md5 block, no sha256 entry",
		  {},
		  { 43 },
		  EXEC_BLOCK_MD5_MODULE_TAG },
		{ "both block",
		  { 43 },
		  { 0x5000002B },
		  EXEC_BLOCK_SHA256_MODULE_TAG },
		{ "block and allow on sha256",
		  { 43, 46 },
		  {},
		  EXEC_BLOCK_NONE },
		{ "md5 allow lifts sha256 block",
		  { 43 },
		  { 46 },
		  EXEC_BLOCK_NONE },
		{ "only the low 16 bits count",
		  { 0x12340000002B },
		  {},
		  EXEC_BLOCK_SHA256_MODULE_TAG },
		{ "other tags", { 42, 44, 0x2B00 }, { 47 }, EXEC_BLOCK_NONE },
	};
	// Tag 50 turns prevention on; without it each verdict would be EXEC_BLOCK_NONE. It is set
	// once, as clearing the module tables in the loop leaves it in force.
	SetSystemTags({ 50 });
	for (const auto &c : cases) {
		ProcessBlocking_ClearTables();
		if (!c.Sha256Tags.empty())
			Tag(true, c.Sha256Tags);
		if (!c.Md5Tags.empty())
			Tag(false, c.Md5Tags);
		EXPECT_EQ(Verdict(), c.Reason) << c.Name;
	}
}

TEST_F(VerdictTest, PreventionOffAllowsEverything)
{
	Tag(true, { 43 });
	EXPECT_EQ(Verdict(), EXEC_BLOCK_NONE);
	// 554 is a system tag too, but it does not turn prevention on.
	SetSystemTags({ 554 });
	EXPECT_EQ(Verdict(), EXEC_BLOCK_NONE);
	// The module tag added while prevention was off takes effect now, without being added again.
	SetSystemTags({ 50 });
	EXPECT_EQ(Verdict(), EXEC_BLOCK_SHA256_MODULE_TAG);
}

TEST_F(VerdictTest, CachedVerdictHoldsUntilTheTablesChange)
{
	CachedImageHash entry = {};
	memcpy(entry.Sha256, Sha.data(), 32);
	SetSystemTags({ 50 });
	Tag(true, { 43 });
	EXPECT_EQ(ProcessBlocking_CheckHashes(&entry),
		  EXEC_BLOCK_SHA256_MODULE_TAG);
	// The check stores the generation its verdict belongs to; the next check compares it to decide
	// whether the verdict still holds.
	EXPECT_EQ(entry.TagGeneration, ProcessBlocking_TagGeneration());

	/* A stale cached reason is served only while the generation has not moved. */
	entry.BlockReason = EXEC_BLOCK_NONE;
	// Tag 43 is still in the table, so this answer can only come from the cached reason.
	EXPECT_EQ(ProcessBlocking_CheckHashes(&entry), EXEC_BLOCK_NONE);
	// These tags belong to a digest the entry was not given, so they do not change its verdict by
	// themselves. They do move the generation, which makes the next check look the hashes up again
	// and find 43.
	Tag(false, { 46 });
	Tag(false, { 47 });
	EXPECT_EQ(ProcessBlocking_CheckHashes(&entry),
		  EXEC_BLOCK_SHA256_MODULE_TAG);
	Tag(true, { 46 });
	EXPECT_EQ(ProcessBlocking_CheckHashes(&entry), EXEC_BLOCK_NONE);
}

/* Taking the block tag away lifts the verdict cached for the image, whether the digest keeps
 * other tags or leaves the table. */
TEST_F(VerdictTest, RemovingTheBlockTagLiftsTheCachedVerdict)
{
	struct Case {
		const char *Name;
		bool Sha256;
		std::vector<uint64_t> Tags;
		std::vector<uint64_t> Removed;
		uint16_t Blocked;
	};
	const Case cases[] = {
		{ "sha256, another tag stays",
		  true,
		  { 43, 44 },
		  { 43 },
		  EXEC_BLOCK_SHA256_MODULE_TAG },
		{ "sha256, last tag",
		  true,
		  { 43 },
		  { 43 },
		  EXEC_BLOCK_SHA256_MODULE_TAG },
		{ "md5, last tag",
		  false,
		  { 43 },
		  { 43 },
		  EXEC_BLOCK_MD5_MODULE_TAG },
	};
	SetSystemTags({ 50 });
	for (const auto &c : cases) {
		ProcessBlocking_ClearTables();
		// Both checks use this one entry, so the second finds the block cached by the first and
		// must drop it.
		CachedImageHash entry = {};
		memcpy(entry.Sha256, Sha.data(), 32);
		memcpy(entry.Md5, Md5.data(), 16);
		Tag(c.Sha256, c.Tags);
		EXPECT_EQ(ProcessBlocking_CheckHashes(&entry), c.Blocked)
			<< c.Name;
		Untag(c.Sha256, c.Removed);
		EXPECT_EQ(ProcessBlocking_CheckHashes(&entry), EXEC_BLOCK_NONE)
			<< c.Name;
	}
}
} // namespace
