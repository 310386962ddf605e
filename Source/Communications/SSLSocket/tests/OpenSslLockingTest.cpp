// OpenSSL's process-wide set-up, against a recording table in place of a 1.0 library (only
// OpenSSL 3 is on this machine): what is called, and that the installed callbacks lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DynamicLibraries.h"
#include "SSLSocket.h"

namespace {

using namespace std::chrono_literals;

// The table's lambdas capture nothing, so what they see is kept in globals: the call names in
// order, and the installed callbacks, which the test then calls as OpenSSL would.
std::vector<std::string> g_Calls;
unsigned long (*g_Id)(void);
void (*g_Locking)(int, int, const char *, int);
CRYPTO_dynlock_value *(*g_Create)(const char *, int);
void (*g_Lock)(int, CRYPTO_dynlock_value *, const char *, int);
void (*g_Destroy)(CRYPTO_dynlock_value *, const char *, int);

OpenSslFunctions RecordingTable()
{
    // Value-initialised, so an entry that is not assigned below starts out null rather than with a
    // stray value.
    OpenSslFunctions table{};
    table.SSL_load_error_strings = [] { g_Calls.push_back("SSL_load_error_strings"); };
    table.SSL_library_init = [] {
        g_Calls.push_back("SSL_library_init");
        return 1;
    };
    table.OPENSSL_add_all_algorithms_noconf = [] { g_Calls.push_back("OPENSSL_add_all_algorithms_noconf"); };
    table.CRYPTO_num_locks = [] {
        g_Calls.push_back("CRYPTO_num_locks");
        // Four locks make 0 to 3 the valid indices; the test takes the last one, 3.
        return 4;
    };
    table.CRYPTO_set_id_callback = [](unsigned long (*id)(void)) {
        // A null callback is recorded under its own name, so one list tells installing from
        // removing and keeps the order of both.
        g_Calls.push_back(id ? "id" : "id cleared");
        g_Id = id;
    };
    table.CRYPTO_set_locking_callback = [](void (*locking)(int, int, const char *, int)) {
        g_Calls.push_back(locking ? "locking" : "locking cleared");
        g_Locking = locking;
    };
    table.CRYPTO_set_dynlock_create_callback = [](CRYPTO_dynlock_value *(*create)(const char *, int)) {
        g_Calls.push_back(create ? "dynlock create" : "dynlock create cleared");
        g_Create = create;
    };
    table.CRYPTO_set_dynlock_lock_callback =
        [](void (*lock)(int, CRYPTO_dynlock_value *, const char *, int)) {
            g_Calls.push_back(lock ? "dynlock lock" : "dynlock lock cleared");
            g_Lock = lock;
        };
    table.CRYPTO_set_dynlock_destroy_callback =
        [](void (*destroy)(CRYPTO_dynlock_value *, const char *, int)) {
            g_Calls.push_back(destroy ? "dynlock destroy" : "dynlock destroy cleared");
            g_Destroy = destroy;
        };
    table.EVP_cleanup = [] { g_Calls.push_back("EVP_cleanup"); };
    return table;
}

class OpenSslLockingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table and the interface flag are process-wide, so both are saved here and put back
        // in TearDown; otherwise later tests would call the recorder instead of the loaded
        // library.
        m_Saved = g_OpenSsl;
        m_SavedInterface = g_OpenSsl11Interface;
        g_OpenSsl = RecordingTable();
        g_Calls.clear();
    }
    void TearDown() override
    {
        g_OpenSsl = m_Saved;
        g_OpenSsl11Interface = m_SavedInterface;
    }
    OpenSslFunctions m_Saved;
    bool m_SavedInterface;
};

TEST_F(OpenSslLockingTest, TheLaterInterfaceNeedsNothing)
{
    g_OpenSsl11Interface = true;
    EXPECT_EQ(OpenSSLInitialize(), STATUS_SUCCESS);
    OpenSSLCleanup();
    EXPECT_TRUE(g_Calls.empty());
}

TEST_F(OpenSslLockingTest, TheOldInterfaceGetsRecursiveLocksAndLosesThemAtCleanUp)
{
    g_OpenSsl11Interface = false;
    ASSERT_EQ(OpenSSLInitialize(), STATUS_SUCCESS);
    // Comparing the whole list fixes the order as well as the set of calls, and fails on any extra
    // call.
    EXPECT_EQ(g_Calls,
              (std::vector<std::string>{"SSL_load_error_strings", "SSL_library_init",
                                        "OPENSSL_add_all_algorithms_noconf", "CRYPTO_num_locks", "id",
                                        "locking", "dynlock create", "dynlock lock", "dynlock destroy"}));
    EXPECT_EQ(g_Id(), static_cast<unsigned long>(gettid()));

    // Recursive for its owner, exclusive against another thread.
    g_Locking(1, 3, __FILE__, __LINE__);
    // Mode 1 has the lock bit and mode 0 does not, so 0 unlocks. Lock 3 goes to depth 2 here and
    // back to 1 on the next line, so this thread still owns it.
    g_Locking(1, 3, __FILE__, __LINE__);
    g_Locking(0, 3, __FILE__, __LINE__);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        g_Locking(1, 3, __FILE__, __LINE__);
        taken = true;
        g_Locking(0, 3, __FILE__, __LINE__);
    });
    // Gives the other thread time to get through if the lock does not hold it. A slow start of
    // that thread cannot make the check below fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken.load());
    // This second unlock brings the depth to 0. It must come before the join, which would
    // otherwise wait for ever.
    g_Locking(0, 3, __FILE__, __LINE__);
    other.join();
    EXPECT_TRUE(taken.load());

    CRYPTO_dynlock_value *dynamic = g_Create(__FILE__, __LINE__);
    ASSERT_NE(dynamic, nullptr);
    g_Lock(1, dynamic, __FILE__, __LINE__);
    // With a mutex that is not recursive this second lock would hang. Both levels are undone
    // before the destroy, since a held mutex must not be destroyed.
    g_Lock(1, dynamic, __FILE__, __LINE__);
    g_Lock(0, dynamic, __FILE__, __LINE__);
    g_Lock(0, dynamic, __FILE__, __LINE__);
    g_Destroy(dynamic, __FILE__, __LINE__);

    // Drops the set-up calls, so the next comparison covers the clean-up alone.
    g_Calls.clear();
    OpenSSLCleanup();
    EXPECT_EQ(g_Calls,
              (std::vector<std::string>{"id cleared", "locking cleared", "dynlock create cleared",
                                        "dynlock lock cleared", "dynlock destroy cleared", "EVP_cleanup"}));
}

} // namespace
