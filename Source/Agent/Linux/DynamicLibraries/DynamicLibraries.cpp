/*
 * Opens the TLS and netlink libraries at run time and fills two global tables of function
 * pointers, so one program can work with several library releases. InitializeDynamicLibraries
 * loads TLS first, picking the first release that opens and the symbols that fit it, and then
 * netlink. Both loaders drive their lookups from a table whose rows know where the address
 * belongs. The pointers are usable after a successful initialisation and until
 * CloseDynamicLibraries, which unloads the libraries and empties the tables.
 */
#include "DynamicLibraries.h"

#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <type_traits>
#include <unistd.h>

#include "Trace.h"

// Members that do not apply to the opened release stay null, so callers have to check
// g_OpenSsl11Interface before they use one that belongs to a single interface.
OpenSslFunctions g_OpenSsl;
LibnlFunctions g_Libnl;
// True for OpenSSL 1.1 and also for 3, false for the 1.0 releases.
bool g_OpenSsl11Interface = false;

namespace {

void *g_SslHandle = nullptr;
void *g_NlHandle = nullptr;
// Equals g_NlHandle when libnl 1 is in use, since one library then serves both; closing has to
// allow for that.
void *g_GenlHandle = nullptr;

enum class OpenSslRelease { V10, V11, V3 };

struct SslCandidate {
    const char *FileName;
    OpenSslRelease Release;
};

// Tried in this order. OpenSSL 3 comes last and speaks the 1.1 interface.
constexpr SslCandidate SSL_CANDIDATES[] = {
    {"libssl.so.1.1", OpenSslRelease::V11},   {"libssl.so.1.0.2", OpenSslRelease::V10},
    {"libssl.so.1.0.0", OpenSslRelease::V10}, {"libssl.so.10", OpenSslRelease::V10},
    {"libssl.so.3", OpenSslRelease::V3},
};

// Which libraries a symbol is looked up in.
enum class Need {
    Always,
    Interface10, // only without the 1.1 interface
    Interface11, // only with it
    BeforeV3,    // every release before OpenSSL 3
    V3,          // OpenSSL 3 only
    WithoutFips, // not on a FIPS host
};

// Decides whether a row is looked up. With OpenSSL 3, for example, Interface11 and V3 apply while
// Interface10 and BeforeV3 do not. The FIPS state matters for WithoutFips alone.
bool Applies(Need need, OpenSslRelease release, bool fips)
{
    switch (need) {
    case Need::Always:
        return true;
    case Need::Interface10:
        return release == OpenSslRelease::V10;
    case Need::Interface11:
        return release != OpenSslRelease::V10;
    case Need::BeforeV3:
        return release != OpenSslRelease::V3;
    case Need::V3:
        return release == OpenSslRelease::V3;
    case Need::WithoutFips:
        return !fips;
    }
    return false;
}

// The members have different function types. One common signature for the storing functions lets
// all rows sit in one array.
typedef void (*StoreAddress)(void *address);

// Stores a looked-up address into one member of one table.
template <auto Member, auto *Table> void Store(void *address)
{
    using Pointer = std::remove_reference_t<decltype(Table->*Member)>;
    // The member's own type is taken from the table, so the cast follows the declaration in the
    // header. Nothing checks that the library's function really has that type.
    Table->*Member = reinterpret_cast<Pointer>(address);
}

// Name is what the library exports, When limits the row to certain releases, and Store puts the
// address into its member of g_OpenSsl.
struct SslSymbol {
    const char *Name;
    Need When;
    StoreAddress Store;
};

template <auto Member> constexpr StoreAddress IntoOpenSsl = Store<Member, &g_OpenSsl>;
template <auto Member> constexpr StoreAddress IntoLibnl = Store<Member, &g_Libnl>;

// The member's name is also the symbol's name, so the two cannot drift apart.
#define OPENSSL_SYMBOL(name, need)                                                                           \
    {                                                                                                        \
#name, need, IntoOpenSsl < &OpenSslFunctions::name>                                                  \
    }
// For functions exported under another name in some releases. "sk_num" from 1.0 and
// "OPENSSL_sk_num" from 1.1 fill the same member, so callers need no distinction; the needs of
// such a pair must not overlap, or the later row would overwrite the earlier.
#define OPENSSL_RENAMED(symbol, member, need)                                                                \
    {                                                                                                        \
        symbol, need, IntoOpenSsl<&OpenSslFunctions::member>                                                 \
    }

// In the order they are looked up; the first one missing ends the loading.
const SslSymbol SSL_SYMBOLS[] = {
    OPENSSL_SYMBOL(CRYPTO_num_locks, Need::Interface10),
    OPENSSL_SYMBOL(CRYPTO_set_dynlock_create_callback, Need::Interface10),
    OPENSSL_SYMBOL(CRYPTO_set_dynlock_destroy_callback, Need::Interface10),
    OPENSSL_SYMBOL(CRYPTO_set_dynlock_lock_callback, Need::Interface10),
    OPENSSL_SYMBOL(CRYPTO_set_id_callback, Need::Interface10),
    OPENSSL_SYMBOL(CRYPTO_set_locking_callback, Need::Interface10),
    OPENSSL_SYMBOL(OPENSSL_add_all_algorithms_noconf, Need::Interface10),
    OPENSSL_SYMBOL(EVP_cleanup, Need::Interface10),
    OPENSSL_SYMBOL(ERR_error_string, Need::Always),
    OPENSSL_SYMBOL(ERR_get_error, Need::Always),
    OPENSSL_SYMBOL(MD5_Init, Need::WithoutFips),
    OPENSSL_SYMBOL(MD5_Update, Need::WithoutFips),
    OPENSSL_SYMBOL(MD5_Final, Need::WithoutFips),
    OPENSSL_SYMBOL(SHA1_Init, Need::Always),
    OPENSSL_SYMBOL(SHA1_Update, Need::Always),
    OPENSSL_SYMBOL(SHA1_Final, Need::Always),
    OPENSSL_SYMBOL(SHA256_Init, Need::Always),
    OPENSSL_SYMBOL(SHA256_Update, Need::Always),
    OPENSSL_SYMBOL(SHA256_Final, Need::Always),
    OPENSSL_SYMBOL(X509_free, Need::Always),
    OPENSSL_SYMBOL(i2d_X509, Need::Always),
    OPENSSL_SYMBOL(OPENSSL_sk_num, Need::Interface11),
    OPENSSL_RENAMED("sk_num", OPENSSL_sk_num, Need::Interface10),
    OPENSSL_SYMBOL(SSL_CTX_new, Need::Always),
    OPENSSL_SYMBOL(SSL_CTX_free, Need::Always),
    OPENSSL_SYMBOL(SSL_connect, Need::Always),
    OPENSSL_SYMBOL(SSL_free, Need::Always),
    OPENSSL_SYMBOL(SSL_get_error, Need::Always),
    OPENSSL_SYMBOL(SSL_get_shutdown, Need::Always),
    OPENSSL_SYMBOL(SSL_library_init, Need::Interface10),
    OPENSSL_SYMBOL(SSL_load_error_strings, Need::Interface10),
    OPENSSL_SYMBOL(SSL_new, Need::Always),
    OPENSSL_SYMBOL(SSL_read, Need::Always),
    OPENSSL_SYMBOL(SSL_set_fd, Need::Always),
    OPENSSL_SYMBOL(SSL_shutdown, Need::Always),
    OPENSSL_SYMBOL(SSL_write, Need::Always),
    OPENSSL_SYMBOL(TLSv1_2_client_method, Need::Always),
    OPENSSL_SYMBOL(TLSv1_client_method, Need::Always),
    OPENSSL_SYMBOL(SSL_get_peer_cert_chain, Need::Always),
    OPENSSL_RENAMED("SSL_get_peer_certificate", SSL_get1_peer_certificate, Need::BeforeV3),
    OPENSSL_SYMBOL(SSL_get1_peer_certificate, Need::V3),
};

#undef OPENSSL_SYMBOL
#undef OPENSSL_RENAMED

// Handle points to the handle variable, not to its value, because the table is set up before any
// library is open. The lookup reads it later and so also gets the libnl 1 handle after a fallback.
struct NlSymbol {
    const char *Name;
    void *const *Handle;
    StoreAddress Store;
};

const NlSymbol NL_SYMBOLS[] = {
    {"genlmsg_attrlen", &g_GenlHandle, IntoLibnl<&LibnlFunctions::genlmsg_attrlen>},
    {"genlmsg_attrdata", &g_GenlHandle, IntoLibnl<&LibnlFunctions::genlmsg_attrdata>},
    {"nla_parse", &g_NlHandle, IntoLibnl<&LibnlFunctions::nla_parse>},
    {"nla_get_u64", &g_NlHandle, IntoLibnl<&LibnlFunctions::nla_get_u64>},
    {"nla_get_u32", &g_NlHandle, IntoLibnl<&LibnlFunctions::nla_get_u32>},
    {"nla_data", &g_NlHandle, IntoLibnl<&LibnlFunctions::nla_data>},
};

// Looks one symbol up and stores it; a missing one is logged with the loader's reason.
bool Resolve(void *handle, const char *name, StoreAddress store)
{
    // Clears an older error, so that the text read after a failed lookup belongs to this symbol.
    dlerror();
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        const char *reason = dlerror();
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "dlsym %s failed: %s", name,
                 reason != nullptr ? reason : "null symbol");
        return false;
    }
    store(address);
    return true;
}

// On a FIPS host MD5 is not taken from the library: these give all-zero digests.
int FipsMd5Init(MD5_CTX *)
{
    return 1;
}

int FipsMd5Update(MD5_CTX *, const void *, size_t)
{
    return 1;
}

int FipsMd5Final(unsigned char *digest, MD5_CTX *)
{
    // Each input gives the same digest here, so on such a host an MD5 value cannot tell two files
    // apart.
    std::memset(digest, 0, MD5_DIGEST_LENGTH);
    return 1;
}

// OpenSSL 1.1 and later free their state from an exit handler of their own, registered when the
// library first initialises, so it would run before the agent's stop (exit handlers run newest
// first) while the cloud link's threads may still be making TLS contexts. The agent's stop ends
// those threads; the library's state is left to the process's end.
void KeepOpenSslStateUntilExit(void *handle)
{
    constexpr uint64_t OPENSSL_INIT_NO_ATEXIT = 0x00080000;
    using InitCrypto = int (*)(uint64_t options, const void *settings);
    // The symbol came with OpenSSL 1.1. If it is not found, nothing is done and loading still
    // succeeds.
    auto init = reinterpret_cast<InitCrypto>(dlsym(handle, "OPENSSL_init_crypto"));
    if (init != nullptr) {
        init(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
}

// FIPS mode is on when the kernel's switch reads as exactly one byte other than the character 0.
bool FipsModeEnabled()
{
    // Kernels without the switch have no such file, and that counts as FIPS mode off.
    int file = open("/proc/sys/crypto/fips_enabled", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    char value = 0;
    // One byte is enough: "1" followed by a newline reads as '1' and means on, "0" reads as '0'
    // and means off. An empty file or a failed read also means off.
    ssize_t got = read(file, &value, 1);
    close(file);
    return got == 1 && value != '0';
}

void *OpenLibrary(const char *fileName)
{
    // Lazy binding puts off resolving the library's own function references until they are first
    // called. A library that cannot be opened gives null.
    return dlopen(fileName, RTLD_LAZY);
}

// Accepts a handle that is already null and leaves it null after closing, so calling it twice is
// harmless.
void CloseLibrary(void **handle)
{
    if (*handle != nullptr) {
        dlclose(*handle);
        *handle = nullptr;
    }
}

} // namespace

// The first candidate that opens is final: if one of its symbols is missing, loading fails and no
// later candidate is tried. The handle and the addresses stored so far then remain until
// CloseDynamicLibraries is called.
STATUS DlopenLibSSL()
{
    const SslCandidate *opened = nullptr;
    for (const SslCandidate &candidate : SSL_CANDIDATES) {
        g_SslHandle = OpenLibrary(candidate.FileName);
        if (g_SslHandle != nullptr) {
            opened = &candidate;
            break;
        }
    }
    if (opened == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Unable to open ssl libraries");
        return STATUS_UNSUCCESSFUL;
    }
    g_OpenSsl11Interface = opened->Release != OpenSslRelease::V10;

    const bool fips = FipsModeEnabled();
    for (const SslSymbol &symbol : SSL_SYMBOLS) {
        // One handle serves for both TLS and crypto functions, because dlsym also searches the
        // libraries that libssl itself depends on.
        if (Applies(symbol.When, opened->Release, fips) && !Resolve(g_SslHandle, symbol.Name, symbol.Store)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    // The lookup skipped the three MD5 rows on a FIPS host, so without these assignments the
    // members would be null.
    if (fips) {
        g_OpenSsl.MD5_Init = FipsMd5Init;
        g_OpenSsl.MD5_Update = FipsMd5Update;
        g_OpenSsl.MD5_Final = FipsMd5Final;
    }
    if (g_OpenSsl11Interface) {
        // Has to run before anything else initialises OpenSSL, since the exit handler is
        // registered by the first initialisation.
        KeepOpenSslStateUntilExit(g_SslHandle);
    }
    return STATUS_SUCCESS;
}

STATUS DlopenLibnl()
{
    // The two libraries of libnl 3 are used as a pair. If just one of them opens, it is closed
    // again before libnl 1 is tried, so functions of two releases are not mixed.
    g_NlHandle = OpenLibrary("libnl-3.so.200");
    g_GenlHandle = OpenLibrary("libnl-genl-3.so.200");
    if (g_NlHandle == nullptr || g_GenlHandle == nullptr) {
        // libnl 1 carries generic netlink in its one library.
        CloseLibrary(&g_NlHandle);
        CloseLibrary(&g_GenlHandle);
        g_NlHandle = OpenLibrary("libnl.so.1");
        g_GenlHandle = g_NlHandle;
        if (g_NlHandle == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_AGENT, "Unable to open netlink libraries");
            return STATUS_UNSUCCESSFUL;
        }
    }
    for (const NlSymbol &symbol : NL_SYMBOLS) {
        // A missing symbol ends the loading without a try at the older library.
        if (!Resolve(*symbol.Handle, symbol.Name, symbol.Store)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// TLS is loaded first, and when that fails netlink is not tried. Both are required for success.
STATUS InitializeDynamicLibraries()
{
    STATUS status = DlopenLibSSL();
    if (QV_FAILED(status)) {
        return status;
    }
    return DlopenLibnl();
}

void CloseDynamicLibraries()
{
    // With libnl 1 both variables hold a handle from a single dlopen, which may be closed once.
    // Dropping the second copy prevents a second dlclose.
    if (g_GenlHandle == g_NlHandle) {
        g_GenlHandle = nullptr;
    }
    CloseLibrary(&g_GenlHandle);
    CloseLibrary(&g_NlHandle);
    CloseLibrary(&g_SslHandle);
    // The addresses point into libraries that may now be unloaded. Clearing the tables turns a
    // late call into a null call instead of a jump into unmapped memory.
    g_OpenSsl = {};
    g_Libnl = {};
    g_OpenSsl11Interface = false;
}
