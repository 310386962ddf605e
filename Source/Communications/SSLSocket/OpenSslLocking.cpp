// The process-wide OpenSSL set-up. Libraries of the 1.0 interface do not lock themselves: the
// agent initialises them and gives them an array of recursive mutexes, a thread-id callback
// and dynamic locks. Later libraries need none of it. OpenSSL's headers define the 1.0 names
// as function-like macros, so the table members are called with their names in parentheses.
#include <pthread.h>

#include "DynamicLibraries.h"
#include "Pool.h"
#include "QvRwLock.h"
#include "SSLSocket.h"
#include "Trace.h"

// OpenSSL only declares this type and leaves its body to the application, so the struct name must
// stay as it is.
struct CRYPTO_dynlock_value {
    pthread_mutex_t Mutex;
};

namespace {

constexpr uint32_t LOCK_ARRAY_TAG = PoolTag("QVSl");
constexpr uint32_t DYNAMIC_LOCK_TAG = PoolTag("QVSd");
// Bit 0 of a locking callback's mode: lock (set) or unlock (clear).
constexpr int LOCKING_MODE_LOCK = 1;

// Null means that no locks are set up; OpenSSLCleanup relies on this to return early.
pthread_mutex_t *g_Locks = nullptr;
int g_LockCount = 0;

// Recursive, so a thread that already holds the mutex can take it again, and must then unlock it
// as often as it locked it.
void InitializeRecursiveMutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void LockOrUnlock(int mode, pthread_mutex_t *mutex)
{
    if ((mode & LOCKING_MODE_LOCK) != 0) {
        pthread_mutex_lock(mutex);
    } else {
        pthread_mutex_unlock(mutex);
    }
}

unsigned long ThreadId()
{
    return static_cast<unsigned long>(QvCurrentThreadId());
}

// OpenSSL's callback for its numbered locks. An index outside the array is ignored: with
// g_LockCount at 4, index 3 is served and 4 is not.
void Locking(int mode, int index, const char *, int)
{
    if (index >= 0 && index < g_LockCount) {
        LockOrUnlock(mode, &g_Locks[index]);
    }
}

// Returns null to OpenSSL when the pool has no memory; otherwise the lock is OpenSSL's until it
// calls DestroyDynamicLock.
CRYPTO_dynlock_value *CreateDynamicLock(const char *, int)
{
    auto *lock = static_cast<CRYPTO_dynlock_value *>(
        AllocatePool(NonPagedPool, sizeof(CRYPTO_dynlock_value), DYNAMIC_LOCK_TAG));
    if (lock != nullptr) {
        InitializeRecursiveMutex(&lock->Mutex);
    }
    return lock;
}

void LockDynamicLock(int mode, CRYPTO_dynlock_value *lock, const char *, int)
{
    LockOrUnlock(mode, &lock->Mutex);
}

void DestroyDynamicLock(CRYPTO_dynlock_value *lock, const char *, int)
{
    pthread_mutex_destroy(&lock->Mutex);
    FreePool(lock, DYNAMIC_LOCK_TAG);
}

} // namespace

// Each successful run allocates a new array, so pair it with one OpenSSLCleanup before running it
// again.
STATUS OpenSSLInitialize()
{
    if (g_OpenSsl11Interface) {
        return STATUS_SUCCESS;
    }
    (g_OpenSsl.SSL_load_error_strings)();
    (g_OpenSsl.SSL_library_init)();
    (g_OpenSsl.OPENSSL_add_all_algorithms_noconf)();
    int count = (g_OpenSsl.CRYPTO_num_locks)();
    // At least one element is requested, so that a count of 0 still gives a real block and null
    // can only mean a failed allocation.
    g_Locks = static_cast<pthread_mutex_t *>(
        AllocatePool(NonPagedPool, sizeof(pthread_mutex_t) * size_t(count > 0 ? count : 1), LOCK_ARRAY_TAG));
    if (g_Locks == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not allocate array of locks for SSL");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Count and mutexes are ready before the callbacks are registered, because OpenSSL may call
    // Locking from then on.
    g_LockCount = count;
    for (int i = 0; i < count; i++) {
        InitializeRecursiveMutex(&g_Locks[i]);
    }
    (g_OpenSsl.CRYPTO_set_id_callback)(ThreadId);
    (g_OpenSsl.CRYPTO_set_locking_callback)(Locking);
    (g_OpenSsl.CRYPTO_set_dynlock_create_callback)(CreateDynamicLock);
    (g_OpenSsl.CRYPTO_set_dynlock_lock_callback)(LockDynamicLock);
    (g_OpenSsl.CRYPTO_set_dynlock_destroy_callback)(DestroyDynamicLock);
    return STATUS_SUCCESS;
}

// The callbacks are withdrawn before the mutexes are destroyed, so OpenSSL cannot reach a dead
// lock. No other thread may still be using OpenSSL here, as its last calls run unlocked.
void OpenSSLCleanup()
{
    if (g_OpenSsl11Interface || g_Locks == nullptr) {
        return;
    }
    (g_OpenSsl.CRYPTO_set_id_callback)(nullptr);
    (g_OpenSsl.CRYPTO_set_locking_callback)(nullptr);
    (g_OpenSsl.CRYPTO_set_dynlock_create_callback)(nullptr);
    (g_OpenSsl.CRYPTO_set_dynlock_lock_callback)(nullptr);
    (g_OpenSsl.CRYPTO_set_dynlock_destroy_callback)(nullptr);
    for (int i = 0; i < g_LockCount; i++) {
        pthread_mutex_destroy(&g_Locks[i]);
    }
    FreePool(g_Locks, LOCK_ARRAY_TAG);
    g_Locks = nullptr;
    g_LockCount = 0;
    (g_OpenSsl.EVP_cleanup)();
}
