/*
 * The small containers and texts of the environment in their user-space forms: lists,
 * the bitmap search at word edges, and texts that cut rather than overrun.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km_bitmap.h"
#include "km_list.h"
#include "km_text.h"
#include "log_capture.h"

namespace
{
// Links is not the first member, so KM_CONTAINER_OF has to subtract a real offset to get back to
// the item.
struct Item {
	int Value;
	KmListEntry Links;
};

std::vector<int> Values(KmListEntry *head)
{
	std::vector<int> values;
	KmListEntry *entry;

	KM_LIST_FOR_EACH(entry, head)
		values.push_back(KM_CONTAINER_OF(entry, Item, Links)->Value);
	return values;
}

TEST(KmList, HeadAndTailInsertionsAndRemovalKeepTheOrder)
{
	KmListEntry head;
	Item a{ 1, {} }, b{ 2, {} }, c{ 3, {} };

	KmList_Init(&head);
	EXPECT_TRUE(KmList_IsEmpty(&head));
	KmList_AddTail(&head, &a.Links);
	KmList_AddTail(&head, &b.Links);
	KmList_AddHead(&head, &c.Links);
	EXPECT_EQ(Values(&head), (std::vector<int>{ 3, 1, 2 }));
	// The removed entry ends up as an empty list of its own, which the next check relies on.
	KmList_RemoveInit(&a.Links);
	EXPECT_TRUE(KmList_IsEmpty(&a.Links)); /* on no list now */
	EXPECT_EQ(Values(&head), (std::vector<int>{ 3, 2 }));

	KmListEntry *entry, *next;
	// The safe form fetches next before the body runs; a removed entry no longer leads to the rest
	// of the list.
	KM_LIST_FOR_EACH_SAFE(entry, next, &head)
		KmList_RemoveInit(entry);
	EXPECT_TRUE(KmList_IsEmpty(&head));
}

TEST(KmBitmap, TheNextClearBitIsFoundAcrossWordsAndBelowTheSize)
{
	unsigned long bits[KM_BITMAP_LONGS(200)] = {};

	for (size_t bit = 0; bit < 130; bit++)
		KmBitmap_Set(bits, bit);
	// Bits 0 to 129 are set except 70, so the clear ones are 70 and everything from 130 up.
	KmBitmap_Clear(bits, 70);
	struct Case {
		size_t Size, Start, Expected;
	};
	// A search that finds nothing returns the size: 129 from start 71 gives 129, and a start equal
	// to the size gives the size. With 64-bit words, { 64, 0 } covers one full word and { 128, 64
	// } starts on a word edge.
	const Case cases[] = {
		{ 200, 0, 70 },	  { 200, 70, 70 },   { 200, 71, 130 },
		{ 130, 71, 130 }, /* none below the size */
		{ 129, 71, 129 }, { 200, 199, 199 }, { 200, 200, 200 },
		{ 64, 0, 64 },	  { 128, 64, 70 },
	};
	for (const Case &c : cases)
		EXPECT_EQ(KmBitmap_FindNextZero(bits, c.Size, c.Start),
			  c.Expected)
			<< c.Size << " " << c.Start;
	EXPECT_TRUE(KmBitmap_Test(bits, 63));
	EXPECT_FALSE(KmBitmap_Test(bits, 70));
}

TEST(KmText, AppendsAreCutAtTheCapacityAndSaySo)
{
	char buffer[8];
	KmText text;

	KmText_Init(&text, buffer, sizeof(buffer));
	KmText_Printf(&text, "%d-", 123);
	EXPECT_EQ(std::string(buffer), "123-");
	EXPECT_FALSE(text.Truncated);
	// "123-" fills 4 of the 8 bytes, leaving space for three characters and the NUL.
	KmText_Printf(&text, "%s", "45678");
	EXPECT_EQ(std::string(buffer), "123-456");
	EXPECT_EQ(text.Length, 7u);
	EXPECT_TRUE(text.Truncated);
	// Only the NUL's byte is left, so a further append changes nothing.
	KmText_Printf(&text, "more");
	EXPECT_EQ(std::string(buffer), "123-456");
}

TEST(KmReport, LinesGoToTheLogAndToTheOutputWhenThereIsOne)
{
	LogCapture log;
	char buffer[64];
	KmText text;

	KmText_Init(&text, buffer, sizeof(buffer));
	KmReport(&text, "%d remain", 3);
	KmReport(nullptr, "only logged");
	EXPECT_EQ(std::string(buffer), "3 remain\n");
	EXPECT_EQ(log.Lines,
		  (std::vector<std::string>{ "km_common: 3 remain",
					     "km_common: only logged" }));
}
} // namespace
