// OpenSSL and libnl, opened at run time. The agent links against neither: main opens them by
// file name before the agent starts and resolves every function the agent uses into the
// process-wide tables below, so one program runs against whichever release the host carries.
// The TLS socket, the digests and the netlink receiver call only these pointers.
//
// The members carry the library's own function names. Where the 1.0 and the later interfaces
// name one function differently, the member has the later name: OPENSSL_sk_num is resolved
// from "sk_num" on a 1.0 library, SSL_get1_peer_certificate from "SSL_get_peer_certificate"
// before OpenSSL 3 (both return the certificate with a reference the caller releases with
// X509_free). OpenSSL's own headers define the 1.0-only names as function-like macros, so a
// file that includes them calls those members with the name in parentheses:
// (g_OpenSsl.CRYPTO_num_locks)().
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <openssl/types.h>

#include "Status.h"

struct CRYPTO_dynlock_value;
struct ssl_method_st;
struct stack_st;
struct stack_st_X509;
struct nlattr;
struct nla_policy;
struct genlmsghdr;

struct OpenSslFunctions {
    // Only with the 1.0 interface (g_OpenSsl11Interface false); null otherwise.
    int (*CRYPTO_num_locks)(void);
    void (*CRYPTO_set_dynlock_create_callback)(CRYPTO_dynlock_value *(*create)(const char *file, int line));
    void (*CRYPTO_set_dynlock_destroy_callback)(void (*destroy)(CRYPTO_dynlock_value *lock, const char *file,
                                                                int line));
    void (*CRYPTO_set_dynlock_lock_callback)(void (*lock)(int mode, CRYPTO_dynlock_value *lock,
                                                          const char *file, int line));
    void (*CRYPTO_set_id_callback)(unsigned long (*id)(void));
    void (*CRYPTO_set_locking_callback)(void (*locking)(int mode, int type, const char *file, int line));
    void (*OPENSSL_add_all_algorithms_noconf)(void);
    void (*EVP_cleanup)(void);
    int (*SSL_library_init)(void);
    void (*SSL_load_error_strings)(void);

    char *(*ERR_error_string)(unsigned long error, char *buffer);
    unsigned long (*ERR_get_error)(void);

    // On a FIPS host these are stand-ins: MD5 digests come out as 16 zero bytes.
    int (*MD5_Init)(MD5_CTX *context);
    int (*MD5_Update)(MD5_CTX *context, const void *data, size_t length);
    int (*MD5_Final)(unsigned char *digest, MD5_CTX *context);
    int (*SHA1_Init)(SHA_CTX *context);
    int (*SHA1_Update)(SHA_CTX *context, const void *data, size_t length);
    int (*SHA1_Final)(unsigned char *digest, SHA_CTX *context);
    int (*SHA256_Init)(SHA256_CTX *context);
    int (*SHA256_Update)(SHA256_CTX *context, const void *data, size_t length);
    int (*SHA256_Final)(unsigned char *digest, SHA256_CTX *context);

    void (*X509_free)(X509 *certificate);
    int (*i2d_X509)(const X509 *certificate, unsigned char **out);
    int (*OPENSSL_sk_num)(const stack_st *stack);

    SSL_CTX *(*SSL_CTX_new)(const ssl_method_st *method);
    void (*SSL_CTX_free)(SSL_CTX *context);
    int (*SSL_connect)(SSL *ssl);
    void (*SSL_free)(SSL *ssl);
    int (*SSL_get_error)(const SSL *ssl, int result);
    int (*SSL_get_shutdown)(const SSL *ssl);
    SSL *(*SSL_new)(SSL_CTX *context);
    int (*SSL_read)(SSL *ssl, void *buffer, int length);
    int (*SSL_set_fd)(SSL *ssl, int fd);
    int (*SSL_shutdown)(SSL *ssl);
    int (*SSL_write)(SSL *ssl, const void *buffer, int length);
    const ssl_method_st *(*TLSv1_2_client_method)(void);
    const ssl_method_st *(*TLSv1_client_method)(void);
    stack_st_X509 *(*SSL_get_peer_cert_chain)(const SSL *ssl);
    X509 *(*SSL_get1_peer_certificate)(const SSL *ssl);
};

struct LibnlFunctions {
    int (*genlmsg_attrlen)(const genlmsghdr *header, int familyHeaderLength);
    nlattr *(*genlmsg_attrdata)(const genlmsghdr *header, int familyHeaderLength);
    int (*nla_parse)(nlattr **attributes, int maxType, nlattr *head, int length, const nla_policy *policy);
    uint64_t (*nla_get_u64)(const nlattr *attribute);
    uint32_t (*nla_get_u32)(const nlattr *attribute);
    void *(*nla_data)(const nlattr *attribute);
};

// Written once by InitializeDynamicLibraries, before any thread of the agent starts; read-only
// afterwards until CloseDynamicLibraries.
extern OpenSslFunctions g_OpenSsl;
extern LibnlFunctions g_Libnl;
// True when the library opened speaks the 1.1 interface (OpenSSL 1.1 or 3): no locking
// callbacks and no library initialisation calls.
extern bool g_OpenSsl11Interface;

// Opens the first of "libssl.so.1.1", "libssl.so.1.0.2", "libssl.so.1.0.0", "libssl.so.10",
// "libssl.so.3" and resolves g_OpenSsl; 0 or STATUS_UNSUCCESSFUL, every failure logged.
STATUS DlopenLibSSL();
// Opens "libnl-3.so.200" with "libnl-genl-3.so.200", else "libnl.so.1" for both, and resolves
// g_Libnl; 0 or STATUS_UNSUCCESSFUL, every failure logged.
STATUS DlopenLibnl();
// Both of the above, OpenSSL first; the first failure is the result.
STATUS InitializeDynamicLibraries();
// Closes every library handle that is open, each once, and clears the tables.
void CloseDynamicLibraries();
