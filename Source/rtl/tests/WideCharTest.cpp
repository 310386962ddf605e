#include <gtest/gtest.h>

#include <cwchar>
#include <dlfcn.h>
#include <string>

#include "WideChar.h"

namespace {
using qv::wcschr;
using qv::wcslen;
using qv::wcsnlen;

TEST(WideChar, LengthsCountTwoByteUnits)
{
    EXPECT_EQ(wcslen(u"abc"), 3u);
    EXPECT_EQ(wcslen(u""), 0u);
    EXPECT_EQ(wcslen(static_cast<const WCHAR *>(nullptr)), 0u);
    EXPECT_EQ(wcslen(u"\U0001F600x"), 3u) << "a surrogate pair is two units";
    EXPECT_EQ(wcsnlen(u"abcdef", 4), 4u);
    EXPECT_EQ(wcsnlen(u"ab", 4), 2u);
    EXPECT_EQ(wcsnlen(static_cast<const WCHAR *>(nullptr), 4), 0u);
    EXPECT_EQ(wcsnlen(u"", 4), 0u);
}

TEST(WideChar, FindFindsUnitsAndTheTerminator)
{
    const WCHAR *text = u"a/b/c";
    EXPECT_EQ(wcschr(text, u'/'), text + 1);
    EXPECT_EQ(wcschr(text, u'c'), text + 4);
    EXPECT_EQ(wcschr(text, u'x'), nullptr);
    EXPECT_EQ(wcschr(text, 0), text + 5);
    WCHAR writable[] = u"k=v";
    *wcschr(writable, u'=') = 0;
    EXPECT_EQ(wcslen(writable), 1u);
}

TEST(WideChar, CompareIsThreeWay)
{
    EXPECT_EQ(qv::wcscmp(u"abc", u"abc"), 0);
    EXPECT_EQ(qv::wcscmp(u"abc", u"abd"), -1);
    EXPECT_EQ(qv::wcscmp(u"abd", u"abc"), 1);
    EXPECT_EQ(qv::wcscmp(u"ab", u"abc"), -1);
    EXPECT_EQ(qv::wcscmp(u"abc", u"ab"), 1);
    EXPECT_EQ(qv::wcscmp(u"", u""), 0);
    EXPECT_EQ(qv::wcscmp(u"\uFFFF", u"a"), 1) << "units compare unsigned";
}

// The 2-byte helpers must not take the place of the C library's 4-byte functions: shared
// libraries in the process (OpenSSL, libnl) call those on wchar_t text.
TEST(WideChar, LibcFunctionsStillWorkOnFourByteText)
{
    std::wstring text = L"four";
    text += L"\u00E9"; // a wide unit whose upper bytes are zero: a 2-byte scan would stop early
    volatile size_t length = ::wcslen(text.c_str());
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(::wcsnlen(text.c_str(), 16), 5u);
    EXPECT_EQ(::wcschr(text.c_str(), L'r'), text.c_str() + 3);

    // What a shared library resolves through the dynamic linker.
    using WcslenFunction = size_t (*)(const wchar_t *);
    auto resolved = reinterpret_cast<WcslenFunction>(dlsym(RTLD_DEFAULT, "wcslen"));
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved(text.c_str()), 5u);
    using WcschrFunction = const wchar_t *(*)(const wchar_t *, wchar_t);
    auto resolvedChr = reinterpret_cast<WcschrFunction>(dlsym(RTLD_DEFAULT, "wcschr"));
    ASSERT_NE(resolvedChr, nullptr);
    EXPECT_EQ(resolvedChr(text.c_str(), L'\u00E9'), text.c_str() + 4);
}
} // namespace
