# Fake OpenSSL and libnl libraries for the loader tests: each exports exactly the functions it is
# given, every one returning its own number, under the file name the loader looks for. They are
# built into ${TAVRIN_FAKE_LIBRARY_ROOT}/<set>/, one directory per LD_LIBRARY_PATH the tests use.

set(TAVRIN_FAKE_LIBRARY_ROOT ${CMAKE_BINARY_DIR}/tests/fake-libraries)
set(TAVRIN_FAKE_LIBRARIES "")

set(SSL_COMMON
  ERR_error_string ERR_get_error
  SHA1_Init SHA1_Update SHA1_Final SHA256_Init SHA256_Update SHA256_Final X509_free i2d_X509
  SSL_CTX_new SSL_CTX_free SSL_connect SSL_free SSL_get_error SSL_get_shutdown SSL_new SSL_read
  SSL_set_fd SSL_shutdown SSL_write TLSv1_2_client_method TLSv1_client_method
  SSL_get_peer_cert_chain SSL_get_peer_certificate)
set(SSL_MD5 MD5_Init MD5_Update MD5_Final)
set(SSL_ONLY_11 OPENSSL_sk_num)
set(SSL_ONLY_10
  CRYPTO_num_locks CRYPTO_set_dynlock_create_callback CRYPTO_set_dynlock_destroy_callback
  CRYPTO_set_dynlock_lock_callback CRYPTO_set_id_callback CRYPTO_set_locking_callback
  OPENSSL_add_all_algorithms_noconf EVP_cleanup sk_num SSL_library_init SSL_load_error_strings)
set(NL_ALL genlmsg_attrlen genlmsg_attrdata nla_parse nla_get_u64 nla_get_u32 nla_data)

# tavrin_fake_library(SET set FILE file-name SYMBOLS name... [WITHOUT name...])
function(tavrin_fake_library)
  cmake_parse_arguments(ARG "" "SET;FILE" "SYMBOLS;WITHOUT" ${ARGN})
  set(symbols ${ARG_SYMBOLS})
  if(ARG_WITHOUT)
    list(REMOVE_ITEM symbols ${ARG_WITHOUT})
  endif()
  set(text "/* Generated: a stand-in library exporting ${ARG_FILE}'s functions for the loader tests. */\n")
  set(number 1)
  foreach(symbol IN LISTS symbols)
    string(APPEND text "int ${symbol}(void) { return ${number}; }\n")
    math(EXPR number "${number} + 1")
  endforeach()
  string(MAKE_C_IDENTIFIER "fake_${ARG_SET}_${ARG_FILE}" target)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.c)
  file(CONFIGURE OUTPUT ${source} CONTENT "${text}")
  add_library(${target} SHARED ${source})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${ARG_FILE} SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${TAVRIN_FAKE_LIBRARY_ROOT}/${ARG_SET})
  target_link_options(${target} PRIVATE -Wl,-soname,${ARG_FILE})
  list(APPEND TAVRIN_FAKE_LIBRARIES ${target})
  set(TAVRIN_FAKE_LIBRARIES ${TAVRIN_FAKE_LIBRARIES} PARENT_SCOPE)
endfunction()

# Also exports the later peer-certificate name, which a 1.1 library must not be asked for.
tavrin_fake_library(SET ssl11 FILE libssl.so.1.1 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_11}
  SSL_get1_peer_certificate)
tavrin_fake_library(SET ssl11-no-chain FILE libssl.so.1.1 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_11}
  WITHOUT SSL_get_peer_cert_chain)
tavrin_fake_library(SET ssl11-no-md5 FILE libssl.so.1.1 SYMBOLS ${SSL_COMMON} ${SSL_ONLY_11})
tavrin_fake_library(SET ssl10 FILE libssl.so.10 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_10})
# A 1.0 file name holding a library without the locking functions.
tavrin_fake_library(SET ssl10-no-locks FILE libssl.so.10 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_11})
# Several releases side by side: the earliest name in the loader's order wins.
tavrin_fake_library(SET ssl-several FILE libssl.so.1.0.0 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_10})
tavrin_fake_library(SET ssl-several FILE libssl.so.10 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_10})
tavrin_fake_library(SET ssl-several FILE libssl.so.3 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_11})
# A release-3 file name holding only the earlier peer-certificate name.
tavrin_fake_library(SET ssl3-old-peer FILE libssl.so.3 SYMBOLS ${SSL_COMMON} ${SSL_MD5} ${SSL_ONLY_11})
tavrin_fake_library(SET nl1 FILE libnl.so.1 SYMBOLS ${NL_ALL})
tavrin_fake_library(SET nl1-no-u64 FILE libnl.so.1 SYMBOLS ${NL_ALL} WITHOUT nla_get_u64)
