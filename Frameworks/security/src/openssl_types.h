#pragma once
// Owning handles of OpenSSL objects, for the sources of this framework only:
// never include this from a header that other frameworks see.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

namespace security::openssl {

template <typename T, void (*Free)(T*)>
struct deleter_t {
  void operator()(T* object) const { Free(object); }
};

inline void free_bio(BIO* bio) { BIO_free(bio); }
inline void free_x509_stack(STACK_OF(X509)* certificates) { sk_X509_pop_free(certificates, X509_free); }
inline void free_crl_stack(STACK_OF(X509_CRL)* crls) { sk_X509_CRL_pop_free(crls, X509_CRL_free); }

using bio_t = std::unique_ptr<BIO, deleter_t<BIO, free_bio>>;
using cms_t = std::unique_ptr<CMS_ContentInfo, deleter_t<CMS_ContentInfo, CMS_ContentInfo_free>>;
using certificates_t = std::unique_ptr<STACK_OF(X509), deleter_t<STACK_OF(X509), free_x509_stack>>;
using crls_t = std::unique_ptr<STACK_OF(X509_CRL), deleter_t<STACK_OF(X509_CRL), free_crl_stack>>;
using store_t = std::unique_ptr<X509_STORE, deleter_t<X509_STORE, X509_STORE_free>>;
using store_ctx_t = std::unique_ptr<X509_STORE_CTX, deleter_t<X509_STORE_CTX, X509_STORE_CTX_free>>;
using x509_t = std::unique_ptr<X509, deleter_t<X509, X509_free>>;
using crl_t = std::unique_ptr<X509_CRL, deleter_t<X509_CRL, X509_CRL_free>>;
using pkey_t = std::unique_ptr<EVP_PKEY, deleter_t<EVP_PKEY, EVP_PKEY_free>>;

// A read-only memory BIO over bytes that outlive it; null for more than
// INT_MAX bytes, which no caller accepts anyway.
inline bio_t memory_bio(char const* data, std::size_t size)
{
  if(size > static_cast<std::size_t>(INT32_MAX))
    return nullptr;
  return bio_t(BIO_new_mem_buf(data ? data : "", static_cast<int>(size)));
}

// Everything written to a memory BIO.
inline std::string bio_text(BIO* bio)
{
  char* data = nullptr;
  long const length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// A stack of new references to the certificates; the caller owns it.
template <typename Range>
certificates_t stack_of(Range const& certificates)
{
  certificates_t stack(sk_X509_new_null());
  for(auto const& certificate : certificates)
  {
    if(auto* x509 = static_cast<X509*>(certificate.x509()); x509 && stack && X509_up_ref(x509) == 1)
    {
      if(sk_X509_push(stack.get(), x509) == 0)
        X509_free(x509);
    }
  }
  return stack;
}

} // namespace security::openssl
