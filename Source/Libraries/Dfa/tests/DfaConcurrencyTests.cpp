// One DFA shared by several threads: a run keeps all its state on its own stack, so concurrent
// runs neither disturb each other nor race (this suite also runs under ThreadSanitizer).
#include <thread>

#include <gtest/gtest.h>

#include "DfaTestSupport.h"

using namespace DfaBuild;

TEST(Concurrency, ThreadsShareOneDfa)
{
    Description d = CompileRegex("(?:[a-c]+/)*(?:x|y)\\.(?:so|exe)", {InputKind::Utf16, true});
    d.captureCount = 1;
    d.banksPerCapture = 1;
    d.initialProgram = true;
    d.programs = {ProgramToState({CaptureStart(0, 1)}, 0)};
    DfaBlob dfa(d);
    ASSERT_EQ(dfa.Validate(), STATUS_SUCCESS);
    const std::u16string inputs[] = {u"a/b/x.so", u"abc/y.exe", u"a/z.so", u"x.so", u"a//x.so", u""};
    const UCHAR expected[] = {1, 1, 0, 1, 0, 0};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                size_t k = size_t(i + t) % 6;
                Outcome o = MatchUtf16(dfa, inputs[k], 1);
                if (o.matched != expected[k] ||
                    (o.matched && o.captures[0].Start != LONG(inputs[k].size()))) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
