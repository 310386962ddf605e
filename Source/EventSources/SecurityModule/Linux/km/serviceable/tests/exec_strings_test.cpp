/*
 * The exec's strings copied page by page from a fake string area: arguments joined by single
 * spaces, only the LD_PRELOAD entries of the environment, strings crossing pages, texts cut
 * to their buffers, and a walk stopped by a signal or an unreachable page.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_strings.h"

namespace
{
constexpr size_t kPage = 64; /* small pages, so strings cross them */
constexpr uint64_t kBase = 0x10000;

/* A string area at kBase: the strings, each with its NUL, one after the other. */
struct FakeArea {
	// The byte at index 0 has address kBase, so an address minus kBase is an index.
	std::string Bytes;
	// Pages handed out and not yet released; it never may exceed one.
	int Held = 0;
	// Successful GetPage calls in total; releasing a page does not lower it.
	int Pins = 0;
	int StopAfter = -1; /* MustStop answers true after this many calls */
	// Address of a page that GetPage refuses. The default 0 matches none, as the area starts at
	// kBase.
	uint64_t MissingPage = 0;

	explicit FakeArea(const std::vector<std::string> &strings)
	{
		for (const auto &s : strings)
			Bytes.append(s).push_back('\0');
		// Rounds up to whole pages and leaves at least one filler byte: 10 bytes become 64, and 64
		// become 128. The filler is 'x' and not NUL, so a copy that runs past the last string
		// picks up visible text.
		Bytes.resize((Bytes.size() / kPage + 1) * kPage, 'x');
	}

	static int GetPage(void *context, uint64_t address, const char **page)
	{
		auto *area = static_cast<FakeArea *>(context);
		EXPECT_EQ(area->Held, 0) << "one page at a time";
		EXPECT_EQ(address % kPage, 0u);
		// The subtraction is unsigned, so an address below kBase wraps to a huge value and is
		// refused too.
		if (address == area->MissingPage ||
		    address - kBase >= area->Bytes.size())
			return -EFAULT;
		area->Held++;
		area->Pins++;
		*page = area->Bytes.data() + (address - kBase);
		return 0;
	}
	static void ReleasePage(void *context)
	{
		static_cast<FakeArea *>(context)->Held--;
	}
	static bool MustStop(void *context)
	{
		auto *area = static_cast<FakeArea *>(context);
		// With StopAfter at 2, two calls answer false and the third true. That call leaves -1
		// behind, so later calls answer false again: the stop is signalled once.
		return area->StopAfter >= 0 && area->StopAfter-- == 0;
	}
};

struct Copied {
	int Result;
	std::string Arguments, Environment;
	size_t ArgumentsLength, EnvironmentLength;
};

// Runs one copy with both buffers at the same capacity and returns the texts cut to their reported
// lengths, NULs included. The buffers start full of '#', so a length that covers bytes never
// written shows in the text.
Copied CopyFrom(FakeArea &area, uint32_t argc, uint32_t envc,
		size_t capacity = EXEC_STRINGS_MAX_SIZE)
{
	ExecStringSource source = { &area, kPage, FakeArea::GetPage,
				    FakeArea::ReleasePage, FakeArea::MustStop };
	std::vector<char> arguments(capacity, '#'), environment(capacity, '#');
	Copied c{};

	c.Result = ExecStrings_Copy(&source, kBase, argc, envc,
				    arguments.data(), capacity,
				    &c.ArgumentsLength, environment.data(),
				    capacity, &c.EnvironmentLength);
	// Checked for failed and stopped copies as well, since each way out must release its page.
	EXPECT_EQ(area.Held, 0) << "page left held";
	c.Arguments.assign(arguments.data(), c.ArgumentsLength);
	c.Environment.assign(environment.data(), c.EnvironmentLength);
	return c;
}

TEST(ExecStringsTest, ArgumentsJoinedBySpacesAndOnlyLdPreloadEntriesKept)
{
	FakeArea area({ "ls", "-l", "/tmp", "HOME=/root", "LD_PRELOAD=/a.so",
			"PATH=/bin" });
	// Nothing in the area marks where the arguments end; the count of 3 alone makes HOME=/root the
	// first environment string.
	Copied c = CopyFrom(area, 3, 3);

	EXPECT_EQ(c.Result, 0);
	EXPECT_EQ(c.Arguments, std::string("ls -l /tmp\0", 11));
	EXPECT_EQ(c.ArgumentsLength, 11u);
	EXPECT_EQ(c.Environment, std::string("LD_PRELOAD=/a.so\0", 17));
}

TEST(ExecStringsTest, EnvironmentCases)
{
	// With its prefix this makes 161 characters, more than two 64-byte pages.
	const std::string longValue(150, 'v'); /* crosses pages */
	struct Case {
		const char *Name;
		std::vector<std::string> Environment;
		std::string Expected;
	};
	// An environment with nothing to keep gives a lone NUL, length 1. The '=' belongs to the
	// prefix, so "LD_PRELOAD" alone is dropped while "LD_PRELOAD=" is kept. Kept entries each
	// retain their NUL: 13 and 14 bytes make the 27 of the two-entry case.
	const Case cases[] = {
		{ "no entry",
		  { "HOME=/", "TERM=xterm" },
		  std::string("\0", 1) },
		{ "no environment", {}, std::string("\0", 1) },
		{ "two entries kept in order",
		  { "LD_PRELOAD=1", "X=1", "LD_PRELOAD=22" },
		  std::string("LD_PRELOAD=1\0LD_PRELOAD=22\0", 27) },
		{ "shorter than the prefix",
		  { "LD_PRE", "LD_PRELOAD" },
		  std::string("\0", 1) },
		{ "prefix without a value",
		  { "LD_PRELOAD=" },
		  std::string("LD_PRELOAD=\0", 12) },
		{ "case matters", { "ld_preload=/x" }, std::string("\0", 1) },
		{ "long entry across pages",
		  { "A=" + longValue, "LD_PRELOAD=" + longValue },
		  "LD_PRELOAD=" + longValue + std::string("\0", 1) },
	};
	for (const auto &c : cases) {
		std::vector<std::string> strings = { "prog" };
		strings.insert(strings.end(), c.Environment.begin(),
			       c.Environment.end());
		FakeArea area(strings);
		Copied copied =
			CopyFrom(area, 1, (uint32_t)c.Environment.size());
		EXPECT_EQ(copied.Result, 0) << c.Name;
		EXPECT_EQ(copied.Environment, c.Expected) << c.Name;
		EXPECT_EQ(copied.Arguments, std::string("prog\0", 5)) << c.Name;
	}
}

TEST(ExecStringsTest, TextsAreCutToTheirBuffersAndStayTerminated)
{
	FakeArea area({ std::string(100, 'a'), "b", "LD_PRELOAD=/lib/x.so",
			"LD_PRELOAD=/y" });
	// Of 24 bytes one is reserved for the NUL, so 23 of the 100 characters survive and "b" is
	// lost.
	Copied c = CopyFrom(area, 2, 2, 24);

	EXPECT_EQ(c.ArgumentsLength, 24u);
	EXPECT_EQ(c.Arguments, std::string(23, 'a') + std::string("\0", 1));
	/* The first entry fits; the second starts past capacity - 11 and is ignored. */
	EXPECT_EQ(c.Environment, std::string("LD_PRELOAD=/lib/x.so\0", 21));
}

TEST(ExecStringsTest, StoppedOrUnreachableWalkKeepsWhatWasCopied)
{
	FakeArea stopped({ "first", std::string(200, 'z'), "LD_PRELOAD=/q" });
	stopped.StopAfter = 2;
	Copied c = CopyFrom(stopped, 2, 1);
	EXPECT_EQ(c.Result, EXEC_STRINGS_STOPPED);
	EXPECT_EQ(c.Arguments.substr(0, 6), "first ");
	EXPECT_EQ(c.Arguments.back(), '\0');
	// Length 0 tells a walk that never ran from an environment without entries, which has length
	// 1.
	EXPECT_EQ(c.EnvironmentLength, 0u) << "environment walk skipped";

	FakeArea missing({ "a", "LD_PRELOAD=" + std::string(80, 'p') });
	// The entry starts at offset 2 and needs 92 bytes with its NUL, so it runs into the second
	// page. At most 62 of its bytes can be read from the first, and the text must still end in a
	// NUL.
	missing.MissingPage = kBase + kPage;
	c = CopyFrom(missing, 1, 1);
	EXPECT_EQ(c.Result, -EFAULT);
	EXPECT_EQ(c.Arguments, std::string("a\0", 2));
	EXPECT_EQ(c.Environment.back(), '\0');
	EXPECT_LE(c.EnvironmentLength, (size_t)kPage);
}

TEST(ExecStringsTest, EachPageIsPinnedOncePerPass)
{
	FakeArea area({ std::string(kPage * 3, 'a') });
	Copied c = CopyFrom(area, 1, 0);
	EXPECT_EQ(c.Result, 0);
	// The 192 characters fill three pages and the NUL lies on a fourth. The environment pass has
	// no strings and pins nothing.
	EXPECT_EQ(area.Pins, 4);
	EXPECT_EQ(c.EnvironmentLength, 1u);
}
} // namespace
