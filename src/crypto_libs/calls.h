// Every call the program makes into the TLS, crypto and crypt libraries, one
// line each: X(library, return type, name, (parameters), (arguments)).
// crypto_libs.cpp defines each as a function of the program that forwards to
// the library's own; a call missing here has no definition, so the program
// does not link. Asio's SSL stream and context make most of them (some hide
// behind the headers' macros: SSL_CTX_set_mode is SSL_CTX_ctrl); the rest are
// tls/context_source.cpp's and web/basic_auth.cpp's. The list is what
// `nm -D --undefined-only` showed for a binary linked to the libraries
// themselves.
#pragma once

// clang-format off
#define TARVIK_CRYPTO_CALLS(X) \
  X(Crypto, const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING* x), (x)) \
  X(Crypto, int, ASN1_STRING_length, (const ASN1_STRING* x), (x)) \
  X(Crypto, long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg)) \
  X(Crypto, size_t, BIO_ctrl_pending, (BIO* b), (b)) \
  X(Crypto, int, BIO_free, (BIO* a), (a)) \
  X(Crypto, int, BIO_new_bio_pair, (BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2)) \
  X(Crypto, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len)) \
  X(Crypto, int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen)) \
  X(Crypto, int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen)) \
  X(Crypto, int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len)) \
  X(Crypto, void, ERR_clear_error, (void), ()) \
  X(Crypto, void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len)) \
  X(Crypto, unsigned long, ERR_get_error, (void), ()) \
  X(Crypto, const char*, ERR_lib_error_string, (unsigned long e), (e)) \
  X(Crypto, unsigned long, ERR_peek_last_error, (void), ()) \
  X(Crypto, const char*, ERR_reason_error_string, (unsigned long e), (e)) \
  X(Crypto, int, EVP_Digest, (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl), (data, count, md, size, type, impl)) \
  X(Crypto, void, EVP_PKEY_free, (EVP_PKEY* pkey), (pkey)) \
  X(Crypto, const EVP_MD*, EVP_sha256, (void), ()) \
  X(Crypto, void, GENERAL_NAMES_free, (GENERAL_NAMES* a), (a)) \
  X(Crypto, void*, GENERAL_NAME_get0_value, (const GENERAL_NAME* a, int* ptype), (a, ptype)) \
  X(Crypto, unsigned char*, HMAC, (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len, unsigned char* md, unsigned int* md_len), (evp_md, key, key_len, data, data_len, md, md_len)) \
  X(Crypto, void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len)) \
  X(Crypto, OPENSSL_STACK*, OPENSSL_sk_new_null, (void), ()) \
  X(Crypto, int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st)) \
  X(Crypto, void, OPENSSL_sk_pop_free, (OPENSSL_STACK* st, void (*func)(void*)), (st, func)) \
  X(Crypto, int, OPENSSL_sk_push, (OPENSSL_STACK* st, const void* data), (st, data)) \
  X(Crypto, void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i), (st, i)) \
  X(Crypto, STACK_OF(X509_INFO)*, PEM_X509_INFO_read_bio, (BIO* bp, STACK_OF(X509_INFO)* sk, pem_password_cb* cb, void* u), (bp, sk, cb, u)) \
  X(Crypto, EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u), (out, x, cb, u)) \
  X(Crypto, X509*, PEM_read_bio_X509, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u)) \
  X(Crypto, X509*, PEM_read_bio_X509_AUX, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u)) \
  X(Crypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num)) \
  X(Crypto, void, X509_INFO_free, (X509_INFO* a), (a)) \
  X(Crypto, int, X509_NAME_cmp, (const X509_NAME* a, const X509_NAME* b), (a, b)) \
  X(Crypto, X509_NAME*, X509_NAME_dup, (const X509_NAME* a), (a)) \
  X(Crypto, void, X509_NAME_free, (X509_NAME* a), (a)) \
  X(Crypto, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx)) \
  X(Crypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx)) \
  X(Crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx)) \
  X(Crypto, void, X509_STORE_CTX_set_error, (X509_STORE_CTX* ctx, int s), (ctx, s)) \
  X(Crypto, int, X509_STORE_add_cert, (X509_STORE* ctx, X509* x), (ctx, x)) \
  X(Crypto, int, X509_STORE_add_crl, (X509_STORE* ctx, X509_CRL* x), (ctx, x)) \
  X(Crypto, void, X509_free, (X509* a), (a)) \
  X(Crypto, void*, X509_get_ext_d2i, (const X509* x, int nid, int* crit, int* idx), (x, nid, crit, idx)) \
  X(Crypto, X509_NAME*, X509_get_subject_name, (const X509* a), (a)) \
  X(Ssl, int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx)) \
  X(Ssl, uint64_t, SSL_CTX_clear_options, (SSL_CTX* ctx, uint64_t op), (ctx, op)) \
  X(Ssl, long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg)) \
  X(Ssl, void, SSL_CTX_free, (SSL_CTX* ctx), (ctx)) \
  X(Ssl, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx)) \
  X(Ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx)) \
  X(Ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx)) \
  X(Ssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx)) \
  X(Ssl, int, SSL_CTX_get_verify_mode, (const SSL_CTX* ctx), (ctx)) \
  X(Ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth)) \
  X(Ssl, int, SSL_CTX_set_cipher_list, (SSL_CTX* ctx, const char* str), (ctx, str)) \
  X(Ssl, void, SSL_CTX_set_client_CA_list, (SSL_CTX* ctx, STACK_OF(X509_NAME)* names), (ctx, names)) \
  X(Ssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* u), (ctx, u)) \
  X(Ssl, int, SSL_CTX_set_ex_data, (SSL_CTX* ctx, int idx, void* data), (ctx, idx, data)) \
  X(Ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op)) \
  X(Ssl, int, SSL_CTX_set_num_tickets, (SSL_CTX* ctx, size_t num_tickets), (ctx, num_tickets)) \
  X(Ssl, int, SSL_CTX_set_session_id_context, (SSL_CTX* ctx, const unsigned char* sid, unsigned int len), (ctx, sid, len)) \
  X(Ssl, void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb)) \
  X(Ssl, int, SSL_CTX_use_PrivateKey, (SSL_CTX* ctx, EVP_PKEY* pkey), (ctx, pkey)) \
  X(Ssl, int, SSL_CTX_use_certificate, (SSL_CTX* ctx, X509* x), (ctx, x)) \
  X(Ssl, int, SSL_accept, (SSL* ssl), (ssl)) \
  X(Ssl, int, SSL_connect, (SSL* ssl), (ssl)) \
  X(Ssl, long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg)) \
  X(Ssl, void, SSL_free, (SSL* ssl), (ssl)) \
  X(Ssl, SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl)) \
  X(Ssl, int, SSL_get_error, (const SSL* s, int ret), (s, ret)) \
  X(Ssl, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx)) \
  X(Ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ()) \
  X(Ssl, int, SSL_get_shutdown, (const SSL* ssl), (ssl)) \
  X(Ssl, SSL*, SSL_new, (SSL_CTX* ctx), (ctx)) \
  X(Ssl, int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num)) \
  X(Ssl, void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio)) \
  X(Ssl, int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data)) \
  X(Ssl, int, SSL_shutdown, (SSL* s), (s)) \
  X(Ssl, int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num)) \
  X(Ssl, const SSL_METHOD*, TLS_client_method, (void), ()) \
  X(Ssl, const SSL_METHOD*, TLS_method, (void), ()) \
  X(Ssl, const SSL_METHOD*, TLS_server_method, (void), ()) \
  X(Crypt, char*, crypt_gensalt_rn, (const char* prefix, unsigned long count, const char* rbytes, int nrbytes, char* output, int size) noexcept, (prefix, count, rbytes, nrbytes, output, size)) \
  X(Crypt, char*, crypt_r, (const char* phrase, const char* setting, crypt_data* data) noexcept, (phrase, setting, data))
// clang-format on
