// Runs the loader in a process of its own, so each test case chooses its libraries through
// LD_LIBRARY_PATH and mounts, and prints what it resolved, one "key=value" line each:
//   ssl=<status> nl=<status> interface11=<0|1>
//   <member>=<symbol>@<file> for every table member (null when not resolved, builtin when the
//   address lies in this program)
//   md5(abc)=<hex> sha256(abc)=<hex> with --digest, through the loaded functions
//   after-close <library>=loaded|unloaded for every --check, after CloseDynamicLibraries; a
//   --hold takes one reference of a library of its own before the close.
// The trace log goes to the agent's trace file.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "DynamicLibraries.h"
#include "Trace.h"

namespace {

// Name is the field's name in the function table, not the name of the symbol bound to it; Describe
// finds that from Address, so the two may differ in the output.
struct Member {
    const char *Name;
    void *Address;
};

// The template accepts a function pointer of any signature. A null pointer stays null through the
// cast, which Describe relies on to report an unresolved member.
template <typename Function> void *AddressOf(Function function)
{
    return reinterpret_cast<void *>(function);
}

// Written out here rather than taken from the loader, so the two cannot share a mistake.
std::vector<Member> Members()
{
    // The vector is a snapshot of both global tables, so it must be built after DlopenLibSSL and
    // DlopenLibnl have run and before CloseDynamicLibraries.
    const OpenSslFunctions &s = g_OpenSsl;
    const LibnlFunctions &n = g_Libnl;
    return {
        {"CRYPTO_num_locks", AddressOf(s.CRYPTO_num_locks)},
        {"CRYPTO_set_dynlock_create_callback", AddressOf(s.CRYPTO_set_dynlock_create_callback)},
        {"CRYPTO_set_dynlock_destroy_callback", AddressOf(s.CRYPTO_set_dynlock_destroy_callback)},
        {"CRYPTO_set_dynlock_lock_callback", AddressOf(s.CRYPTO_set_dynlock_lock_callback)},
        {"CRYPTO_set_id_callback", AddressOf(s.CRYPTO_set_id_callback)},
        {"CRYPTO_set_locking_callback", AddressOf(s.CRYPTO_set_locking_callback)},
        {"OPENSSL_add_all_algorithms_noconf", AddressOf(s.OPENSSL_add_all_algorithms_noconf)},
        {"EVP_cleanup", AddressOf(s.EVP_cleanup)},
        {"SSL_library_init", AddressOf(s.SSL_library_init)},
        {"SSL_load_error_strings", AddressOf(s.SSL_load_error_strings)},
        {"ERR_error_string", AddressOf(s.ERR_error_string)},
        {"ERR_get_error", AddressOf(s.ERR_get_error)},
        {"MD5_Init", AddressOf(s.MD5_Init)},
        {"MD5_Update", AddressOf(s.MD5_Update)},
        {"MD5_Final", AddressOf(s.MD5_Final)},
        {"SHA1_Init", AddressOf(s.SHA1_Init)},
        {"SHA1_Update", AddressOf(s.SHA1_Update)},
        {"SHA1_Final", AddressOf(s.SHA1_Final)},
        {"SHA256_Init", AddressOf(s.SHA256_Init)},
        {"SHA256_Update", AddressOf(s.SHA256_Update)},
        {"SHA256_Final", AddressOf(s.SHA256_Final)},
        {"X509_free", AddressOf(s.X509_free)},
        {"i2d_X509", AddressOf(s.i2d_X509)},
        {"OPENSSL_sk_num", AddressOf(s.OPENSSL_sk_num)},
        {"SSL_CTX_new", AddressOf(s.SSL_CTX_new)},
        {"SSL_CTX_free", AddressOf(s.SSL_CTX_free)},
        {"SSL_connect", AddressOf(s.SSL_connect)},
        {"SSL_free", AddressOf(s.SSL_free)},
        {"SSL_get_error", AddressOf(s.SSL_get_error)},
        {"SSL_get_shutdown", AddressOf(s.SSL_get_shutdown)},
        {"SSL_new", AddressOf(s.SSL_new)},
        {"SSL_read", AddressOf(s.SSL_read)},
        {"SSL_set_fd", AddressOf(s.SSL_set_fd)},
        {"SSL_shutdown", AddressOf(s.SSL_shutdown)},
        {"SSL_write", AddressOf(s.SSL_write)},
        {"TLSv1_2_client_method", AddressOf(s.TLSv1_2_client_method)},
        {"TLSv1_client_method", AddressOf(s.TLSv1_client_method)},
        {"SSL_get_peer_cert_chain", AddressOf(s.SSL_get_peer_cert_chain)},
        {"SSL_get1_peer_certificate", AddressOf(s.SSL_get1_peer_certificate)},
        {"genlmsg_attrlen", AddressOf(n.genlmsg_attrlen)},
        {"genlmsg_attrdata", AddressOf(n.genlmsg_attrdata)},
        {"nla_parse", AddressOf(n.nla_parse)},
        {"nla_get_u64", AddressOf(n.nla_get_u64)},
        {"nla_get_u32", AddressOf(n.nla_get_u32)},
        {"nla_data", AddressOf(n.nla_data)},
    };
}

std::string Describe(void *address)
{
    if (address == nullptr) {
        return "null";
    }
    Dl_info info{};
    Dl_info self{};
    // Zero means that no loaded object contains the address; info then holds nothing usable.
    if (dladdr(address, &info) == 0) {
        return "unknown";
    }
    // Members is a function of this program, so its load base is the program's own. An equal base
    // means the table points at a function linked in here, not at one from a library. The test
    // must come before the symbol text below, which would otherwise name this program's file.
    if (dladdr(AddressOf(&Members), &self) != 0 && info.dli_fbase == self.dli_fbase) {
        return "builtin";
    }
    // Keeps only the part after the last slash, so the output is the same whichever directory the
    // library came from. A name without a slash is used whole.
    const char *file = std::strrchr(info.dli_fname, '/');
    // dli_sname is null when no exported symbol matches the address, and building a std::string
    // from null is undefined, hence the "?".
    return std::string(info.dli_sname != nullptr ? info.dli_sname : "?") + "@" +
           (file != nullptr ? file + 1 : info.dli_fname);
}

std::string Hex(const unsigned char *bytes, size_t length)
{
    std::string text;
    // Two digits and the terminating null.
    char pair[3];
    for (size_t i = 0; i < length; i++) {
        // The zero padding keeps two digits per byte: 0x0a becomes "0a", so a 16-byte MD5 digest
        // gives 32 characters.
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Calls through the table without checking for null, so main comes here only after DlopenLibSSL
// has succeeded.
void PrintDigests()
{
    // The array is 4 bytes long with its terminating null, so the updates pass the length 3 rather
    // than sizeof.
    static const char input[] = "abc";
    // Only the first byte is 0xff and the others are zero. If MD5_Final wrote nothing, the output
    // would be ff followed by zeros, not a plausible digest.
    unsigned char md5[MD5_DIGEST_LENGTH] = {0xff};
    MD5_CTX md5Context;
    g_OpenSsl.MD5_Init(&md5Context);
    g_OpenSsl.MD5_Update(&md5Context, input, 3);
    g_OpenSsl.MD5_Final(md5, &md5Context);
    unsigned char sha256[SHA256_DIGEST_LENGTH] = {};
    SHA256_CTX shaContext;
    g_OpenSsl.SHA256_Init(&shaContext);
    g_OpenSsl.SHA256_Update(&shaContext, input, 3);
    g_OpenSsl.SHA256_Final(sha256, &shaContext);
    std::printf("md5(abc)=%s\nsha256(abc)=%s\n", Hex(md5, sizeof(md5)).c_str(),
                Hex(sha256, sizeof(sha256)).c_str());
}

// RTLD_NOLOAD makes dlopen return a handle only if the library is already in the process, so
// asking does not load it.
bool IsLoaded(const char *library)
{
    void *handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // The successful dlopen added a reference. Without this close the check itself would keep the
    // library loaded and spoil later checks.
    dlclose(handle);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool digests = false;
    std::vector<const char *> holds;
    std::vector<const char *> checks;
    // The value of --hold or --check is consumed by ++i. When either is the last argument it has
    // no value, falls through to the unknown-argument branch and ends the program with 2 before
    // any library is loaded.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--digest") == 0) {
            digests = true;
        } else if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
            holds.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--check") == 0 && i + 1 < argc) {
            checks.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    // Opened before the two loads so that their trace lines have a file to go to.
    OpenDebugLog();
    STATUS ssl = DlopenLibSSL();
    STATUS nl = DlopenLibnl();
    std::printf("ssl=0x%08X\nnl=0x%08X\ninterface11=%d\n", unsigned(ssl), unsigned(nl),
                int(g_OpenSsl11Interface));
    // Must come before the close: dladdr cannot name an address whose library has been unmapped.
    for (const Member &member : Members()) {
        std::printf("%s=%s\n", member.Name, Describe(member.Address).c_str());
    }
    // The digests depend on the OpenSSL table alone, so a libnl failure does not suppress them.
    if (digests && QV_SUCCESS(ssl)) {
        PrintDigests();
    }

    // RTLD_NOLOAD keeps a hold from loading a library that the loader did not; that case is
    // reported instead. The returned handle is dropped on purpose, so the reference lasts until
    // the process ends.
    for (const char *library : holds) {
        // Leaves one reference of our own; a second close of a shared handle would drop it.
        if (dlopen(library, RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
            std::printf("hold %s=not loaded\n", library);
        }
    }
    CloseDynamicLibraries();
    // If a library that was held successfully shows as unloaded here, the close dropped more
    // references than the loader had taken.
    for (const char *library : checks) {
        std::printf("after-close %s=%s\n", library, IsLoaded(library) ? "loaded" : "unloaded");
    }
    // A failed load still ends with 0, because the result is in the printed statuses.
    return 0;
}
