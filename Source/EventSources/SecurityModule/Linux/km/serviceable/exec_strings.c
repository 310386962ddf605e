/*
 * The string walk and its two copy rules. A piece is the part of one string that lies in
 * one page; the callbacks see pieces, never whole strings, because a string may cross
 * pages.
 */
#include "exec_strings.h"

struct StringCopy;
typedef void (*PieceCallback)(struct StringCopy *copy, const char *piece,
			      size_t length, bool endsString);

struct StringCopy {
	char *Buffer;
	size_t Capacity;
	size_t Used;
	size_t StringStart; /* in Buffer, of the current string */
	bool AtStart; /* the current string's first bytes are still being gathered */
	bool Keep; /* the current string stays in the text */
	PieceCallback Callback;
};

static size_t Append(struct StringCopy *copy, const char *piece, size_t length)
{
	size_t room = copy->Capacity - copy->Used;

	if (length > room)
		length = room;
	memcpy(copy->Buffer + copy->Used, piece, length);
	copy->Used += length;
	return length;
}

static void ArgumentPiece(struct StringCopy *copy, const char *piece,
			  size_t length, bool endsString)
{
	/* The NUL of each argument becomes the space before the next one. */
	if (Append(copy, piece, length) && endsString)
		copy->Buffer[copy->Used - 1] = ' ';
}

static void EnvironmentPiece(struct StringCopy *copy, const char *piece,
			     size_t length, bool endsString)
{
	if (!copy->AtStart && !copy->Keep) {
		/* A dropped string: its pieces go until it ends. */
		copy->AtStart = endsString;
		return;
	}
	if (copy->Capacity <= EXEC_STRINGS_LD_PRELOAD_LENGTH ||
	    copy->StringStart >=
		    copy->Capacity - EXEC_STRINGS_LD_PRELOAD_LENGTH)
		return;
	Append(copy, piece, length);
	if (copy->AtStart) {
		if (copy->Used - copy->StringStart >=
		    EXEC_STRINGS_LD_PRELOAD_LENGTH) {
			copy->AtStart = false;
			copy->Keep = !memcmp(copy->Buffer + copy->StringStart,
					     EXEC_STRINGS_LD_PRELOAD,
					     EXEC_STRINGS_LD_PRELOAD_LENGTH);
			if (!copy->Keep)
				copy->Used = copy->StringStart;
		} else if (endsString) {
			copy->Used = copy->StringStart;
		}
	}
	if (endsString) {
		copy->StringStart = copy->Used;
		copy->AtStart = true;
		copy->Keep = false;
	}
}

/* Walks `count` strings from *address on; *address ends behind the last one walked. */
static int Walk(const struct ExecStringSource *source, uint64_t *address,
		uint32_t count, struct StringCopy *copy)
{
	uint64_t mask = ~((uint64_t)source->PageSize - 1);
	uint64_t heldPage = 0;
	const char *page = NULL, *piece;
	size_t offset, available, length;
	bool ends;
	int error = 0;

	while (count) {
		if (source->MustStop(source->Context)) {
			error = EXEC_STRINGS_STOPPED;
			break;
		}
		if (!page || (*address & mask) != heldPage) {
			if (page)
				source->ReleasePage(source->Context);
			page = NULL;
			heldPage = *address & mask;
			error = source->GetPage(source->Context, heldPage,
						&page);
			if (error) {
				page = NULL;
				break;
			}
		}
		offset = (size_t)(*address - heldPage);
		available = source->PageSize - offset;
		piece = page + offset;
		length = strnlen(piece, available);
		ends = length < available;
		if (ends) {
			length++;
			count--;
		}
		copy->Callback(copy, piece, length, ends);
		*address += length;
	}
	if (page)
		source->ReleasePage(source->Context);
	return error;
}

/* NUL in the last used byte; an empty text is "" of length 1. */
static size_t Terminate(struct StringCopy *copy)
{
	if (!copy->Used)
		copy->Used = 1;
	copy->Buffer[copy->Used - 1] = '\0';
	return copy->Used;
}

static void StartCopy(struct StringCopy *copy, char *buffer, size_t capacity,
		      PieceCallback callback)
{
	copy->Buffer = buffer;
	copy->Capacity = capacity;
	copy->Used = 0;
	copy->StringStart = 0;
	copy->AtStart = true;
	copy->Keep = false;
	copy->Callback = callback;
}

int ExecStrings_Copy(const struct ExecStringSource *source, uint64_t address,
		     uint32_t argumentCount, uint32_t environmentCount,
		     char *arguments, size_t argumentCapacity,
		     size_t *argumentLength, char *environment,
		     size_t environmentCapacity, size_t *environmentLength)
{
	struct StringCopy copy;
	int error;

	StartCopy(&copy, arguments, argumentCapacity, ArgumentPiece);
	error = Walk(source, &address, argumentCount, &copy);
	*argumentLength = Terminate(&copy);
	*environmentLength = 0;
	if (error)
		return error;
	StartCopy(&copy, environment, environmentCapacity, EnvironmentPiece);
	error = Walk(source, &address, environmentCount, &copy);
	*environmentLength = Terminate(&copy);
	return error;
}
