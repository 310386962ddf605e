// The function tables must match the libraries' own declarations, or a call through them would
// pass the wrong arguments. Checked at compile time against the installed OpenSSL 3 and libnl 3
// headers; the 1.0-only functions have no declaration there to compare with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <openssl/err.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <type_traits>

#include "DynamicLibraries.h"

namespace {

// Compares the type of each table member with the address of the function the library headers
// declare, and stops the build on a difference. Nothing runs and nothing is called, since decltype
// does not evaluate its operand. The types must be identical, so a changed const or integer width
// is enough to fail, while a typedef for the same type is not. The member name is the assertion's
// message.
#define SAME_SIGNATURE(table, member, declared)                                                              \
    static_assert(std::is_same_v<decltype(table.member), decltype(&declared)>, #member)

// The leading :: selects the library's global declaration.
SAME_SIGNATURE(g_OpenSsl, ERR_error_string, ::ERR_error_string);
SAME_SIGNATURE(g_OpenSsl, ERR_get_error, ::ERR_get_error);
// OpenSSL 3 marks the low-level digest functions as deprecated; the macro defined before the
// includes keeps these uses free of warnings.
SAME_SIGNATURE(g_OpenSsl, MD5_Init, ::MD5_Init);
SAME_SIGNATURE(g_OpenSsl, MD5_Update, ::MD5_Update);
SAME_SIGNATURE(g_OpenSsl, MD5_Final, ::MD5_Final);
SAME_SIGNATURE(g_OpenSsl, SHA1_Init, ::SHA1_Init);
SAME_SIGNATURE(g_OpenSsl, SHA1_Update, ::SHA1_Update);
SAME_SIGNATURE(g_OpenSsl, SHA1_Final, ::SHA1_Final);
SAME_SIGNATURE(g_OpenSsl, SHA256_Init, ::SHA256_Init);
SAME_SIGNATURE(g_OpenSsl, SHA256_Update, ::SHA256_Update);
SAME_SIGNATURE(g_OpenSsl, SHA256_Final, ::SHA256_Final);
SAME_SIGNATURE(g_OpenSsl, X509_free, ::X509_free);
SAME_SIGNATURE(g_OpenSsl, i2d_X509, ::i2d_X509);
SAME_SIGNATURE(g_OpenSsl, OPENSSL_sk_num, ::OPENSSL_sk_num);
SAME_SIGNATURE(g_OpenSsl, SSL_CTX_new, ::SSL_CTX_new);
SAME_SIGNATURE(g_OpenSsl, SSL_CTX_free, ::SSL_CTX_free);
SAME_SIGNATURE(g_OpenSsl, SSL_connect, ::SSL_connect);
SAME_SIGNATURE(g_OpenSsl, SSL_free, ::SSL_free);
SAME_SIGNATURE(g_OpenSsl, SSL_get_error, ::SSL_get_error);
SAME_SIGNATURE(g_OpenSsl, SSL_get_shutdown, ::SSL_get_shutdown);
SAME_SIGNATURE(g_OpenSsl, SSL_new, ::SSL_new);
SAME_SIGNATURE(g_OpenSsl, SSL_read, ::SSL_read);
SAME_SIGNATURE(g_OpenSsl, SSL_set_fd, ::SSL_set_fd);
SAME_SIGNATURE(g_OpenSsl, SSL_shutdown, ::SSL_shutdown);
SAME_SIGNATURE(g_OpenSsl, SSL_write, ::SSL_write);
SAME_SIGNATURE(g_OpenSsl, TLSv1_2_client_method, ::TLSv1_2_client_method);
SAME_SIGNATURE(g_OpenSsl, TLSv1_client_method, ::TLSv1_client_method);
SAME_SIGNATURE(g_OpenSsl, SSL_get_peer_cert_chain, ::SSL_get_peer_cert_chain);
// Compared under the OpenSSL 3 name, which the installed headers declare.
SAME_SIGNATURE(g_OpenSsl, SSL_get1_peer_certificate, ::SSL_get1_peer_certificate);
// The netlink members return and take plain pointers to libnl's own structs, so the forward
// declarations in the table's header suffice for this comparison.
SAME_SIGNATURE(g_Libnl, genlmsg_attrlen, ::genlmsg_attrlen);
SAME_SIGNATURE(g_Libnl, genlmsg_attrdata, ::genlmsg_attrdata);
SAME_SIGNATURE(g_Libnl, nla_parse, ::nla_parse);
SAME_SIGNATURE(g_Libnl, nla_get_u64, ::nla_get_u64);
SAME_SIGNATURE(g_Libnl, nla_get_u32, ::nla_get_u32);
SAME_SIGNATURE(g_Libnl, nla_data, ::nla_data);

#undef SAME_SIGNATURE

} // namespace
