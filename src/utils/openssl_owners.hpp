#pragma once

// Owners of the OpenSSL objects the agent creates, each freed with its own free call.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "utils/owner.hpp"

namespace agente {

using X509Owner = PointerOwner<X509, X509_free>;
using BioOwner = PointerOwner<BIO, BIO_free>;
using BioChainOwner = PointerOwner<BIO, BIO_free_all>;  // a BIO and every BIO chained after it
using BigNumOwner = PointerOwner<BIGNUM, BN_free>;
using DigestContextOwner = PointerOwner<EVP_MD_CTX, EVP_MD_CTX_free>;
using KeyContextOwner = PointerOwner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using KeyOwner = PointerOwner<EVP_PKEY, EVP_PKEY_free>;

}  // namespace agente
