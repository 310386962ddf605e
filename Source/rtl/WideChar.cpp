/*
 * Plain loops over zero-terminated 2-byte text, one unit at a time; both length functions take
 * null as empty, while wcschr and wcscmp need a real text.
 */
#include "WideChar.h"

namespace qv {
size_t wcslen(const WCHAR *text)
{
    if (text == nullptr) {
        return 0;
    }
    const WCHAR *end = text;
    while (*end != 0) {
        end++;
    }
    return size_t(end - text);
}

size_t wcsnlen(const WCHAR *text, size_t maximum)
{
    if (text == nullptr) {
        return 0;
    }
    size_t count = 0;
    // The limit is tested first, so text[maximum] is not read.
    while (count < maximum && text[count] != 0) {
        count++;
    }
    return count;
}

const WCHAR *wcschr(const WCHAR *text, WCHAR unit)
{
    for (;; text++) {
        if (*text == unit) {
            return text;
        }
        if (*text == 0) {
            return nullptr;
        }
    }
}

WCHAR *wcschr(WCHAR *text, WCHAR unit)
{
    // The cast to const picks the other overload; without it this would call itself.
    return const_cast<WCHAR *>(wcschr(static_cast<const WCHAR *>(text), unit));
}

int wcscmp(const WCHAR *a, const WCHAR *b)
{
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    if (*a == *b) {
        return 0;
    }
    return *a < *b ? -1 : 1;
}
} // namespace qv
