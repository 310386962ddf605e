// A process killed in the middle of flushing never leaves a file that loads less than the last
// flush that completed: the file in place is always a whole tree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "RegistryTestSupport.h"
#include "Rtl.h"

namespace {

using RegistryCrash = RegistryTest;

// Adds records r0, r1, ... each with two attributes and flushes after each, reporting every
// completed flush on the pipe, until killed.
[[noreturn]] void FlushUntilKilled(int progress)
{
    if (QV_FAILED(OpenDefaultRegistryStore())) {
        _exit(2);
    }
    const STM_CALLBACKS *stm = GetRegistryProvider();
    GUID storeGuid = RegistryGuid(1), collectionGuid = RegistryGuid(0x10);
    uint8_t created;
    STM_HANDLE store, collection;
    stm->OpenStore(&storeGuid, &created, &store);
    StmOpenCollection(stm, store, 0, &collectionGuid, &collection);
    const std::string payload(512, 'p');
    for (uint32_t i = 0;; i++) {
        std::u16string name = u"r";
        for (char c : std::to_string(i)) {
            name += char16_t(c);
        }
        UNICODE_STRING text = Name(name);
        STM_HANDLE record;
        stm->CreateRecord(collection, &text, 0, &record, &created);
        UNICODE_STRING a = Name(u"a"), b = Name(u"b");
        RecordDescriptorEntry first{const_cast<char *>(payload.data()), uint32_t(payload.size()), 0, 0};
        RecordDescriptorEntry second{&i, sizeof(i), 0, 0};
        stm->WriteAttribute(record, &a, &first);
        stm->WriteAttribute(record, &b, &second);
        if (QV_FAILED(stm->CloseRecord(record))) {
            _exit(3);
        }
        (void)!write(progress, &i, sizeof(i));
    }
}

TEST_F(RegistryCrash, KilledDuringFlushTheFileStillLoads)
{
    std::mt19937 random(19);
    for (int round = 0; round < 12; round++) {
        PrivateMounts::ClearPrivateInstallRoot();
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(pipeEnds[0]);
            FlushUntilKilled(pipeEnds[1]);
        }
        close(pipeEnds[1]);
        // Let it get some flushes done, then kill it at a random moment.
        uint32_t completed = 0, last = 0;
        for (int flushes = 0; flushes < 20 && read(pipeEnds[0], &last, sizeof(last)) == sizeof(last);
             flushes++) {
            completed = last + 1;
        }
        usleep(random() % 3000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        while (read(pipeEnds[0], &last, sizeof(last)) == sizeof(last)) {
            completed = last + 1;
        }
        close(pipeEnds[0]);

        ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
        const std::string dump = DumpRegistry();
        CloseRegistryStore();
        // Records r0 .. r(n-1), each whole, with n the completed flushes or one more.
        uint32_t records = 0;
        for (size_t at = dump.find("    R r"); at != std::string::npos; at = dump.find("    R r", at + 1)) {
            records++;
        }
        EXPECT_GE(records, completed) << "round " << round << ": a completed flush was lost";
        EXPECT_LE(records, completed + 1) << "round " << round;
        size_t attributesA = 0, attributesB = 0;
        for (size_t at = dump.find("A a="); at != std::string::npos; at = dump.find("A a=", at + 1)) {
            attributesA++;
        }
        for (size_t at = dump.find("A b="); at != std::string::npos; at = dump.find("A b=", at + 1)) {
            attributesB++;
        }
        EXPECT_EQ(attributesA, records) << "round " << round << ": a record lost its attributes";
        EXPECT_EQ(attributesB, records) << "round " << round;
    }
}

} // namespace
