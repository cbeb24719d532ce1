// Chains built against the trusted roots, and the base and SSL chain policies.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "platform/WinCert.h"
#include "platform/WinCertImpl.h"
#include "platform/WinKernel.h"
#include "platform/ZvConvert.h"

using namespace zvplat::wincert;

namespace {

// ---- trust ----

X509_STORE* trustedStore() {
  // A new store is built for each call and belongs to the caller, so the verify callback that
  // CertGetCertificateChain sets on it affects no other chain.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_STORE_set_default_paths(store);
  const char* extra = getenv("ZORVANE_CA_FILE");
  // The extra file adds to OpenSSL's default locations and does not replace them. An unset or
  // empty variable leaves the defaults alone.
  if (extra != nullptr && *extra != '\0') X509_STORE_load_file(store, extra);
  return store;
}

// A finished chain: the verdict bits and what the policy needs.
struct ChainImpl {
  // The public record must stay the first member: callers hold a pointer to it, and the free and
  // policy functions cast that pointer back to ChainImpl.
  CERT_CHAIN_CONTEXT pub;
  // A counted reference, taken when the chain is built and dropped in CertFreeCertificateChain.
  X509* leaf = nullptr;
};

// OpenSSL calls this while it verifies, with ok at zero for a problem. The bits go to the DWORD
// that CertGetCertificateChain put in ex-data slot 0, so problems add up: an expired leaf under an
// unknown self-signed root ends with both the time bit and the untrusted-root bit.
int collectErrors(int ok, X509_STORE_CTX* ctx) {
  auto* bits = static_cast<DWORD*>(X509_STORE_CTX_get_ex_data(ctx, 0));
  if (!ok && bits != nullptr) {
    switch (X509_STORE_CTX_get_error(ctx)) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
      case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        *bits |= CERT_TRUST_IS_NOT_TIME_VALID;
        break;
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        *bits |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        break;
      // Here the chain reached a self-signed end that the store does not trust; the next group is
      // for chains whose issuer could not be found at all.
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_UNTRUSTED:
        *bits |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        break;
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        *bits |= CERT_TRUST_IS_PARTIAL_CHAIN;
        break;
      case X509_V_ERR_INVALID_PURPOSE:
        *bits |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        break;
      case X509_V_ERR_INVALID_CA:
      case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        *bits |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        break;
      case X509_V_ERR_CERT_REVOKED:
        *bits |= CERT_TRUST_IS_REVOKED;
        break;
      // Errors not listed above still set a bit, so none of them can pass for a good chain.
      default:
        *bits |= CERT_TRUST_INVALID_EXTENSION;
        break;
    }
  }
  // Go on, so every problem of the chain is seen.
  return 1;
}

}  // namespace

// ---------------- chains ----------------

BOOL CertCreateCertificateChainEngine(CERT_CHAIN_ENGINE_CONFIG* config, HCERTCHAINENGINE* engine) {
  if (config == nullptr || engine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every engine trusts the same roots; the handle only has to be distinct and freeable.
  *engine = new (std::nothrow) int(0);
  return *engine != nullptr ? TRUE : FALSE;
}

// The handle must come from CertCreateCertificateChainEngine, because it is deleted as an int.
// Null is accepted.
void CertFreeCertificateChainEngine(HCERTCHAINENGINE engine) { delete static_cast<int*>(engine); }

// TRUE means only that a chain was built and judged. A bad certificate also returns TRUE, and the
// caller finds the problems in dwErrorStatus or passes the chain to
// CertVerifyCertificateChainPolicy.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME_CERT* time,
                             HCERTSTORE additionalStore, const CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain) {
  (void)engine;
  (void)time;
  (void)para;
  (void)flags;
  (void)reserved;
  if (context == nullptr || chain == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *chain = nullptr;
  X509_STORE* trusted = trustedStore();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  auto* result = new (std::nothrow) ChainImpl();
  // All four allocations are tested together so that one branch can release whatever succeeded;
  // each of these free calls accepts null.
  if (trusted == nullptr || untrusted == nullptr || ctx == nullptr || result == nullptr) {
    X509_STORE_free(trusted);
    sk_X509_free(untrusted);
    X509_STORE_CTX_free(ctx);
    delete result;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The context's own store and the additional store supply intermediates.
  for (auto* s : {static_cast<StoreImpl*>(context->hCertStore), static_cast<StoreImpl*>(additionalStore)}) {
    if (s == nullptr) continue;
    // The guard lasts for one round of the loop, so passing the context's own store as the
    // additional store does not lock the same mutex twice at once.
    std::lock_guard<std::mutex> g(s->lock);
    // The stack borrows these pointers without taking references, which is why it is later
    // released with sk_X509_free and not with a variant that frees the certificates too.
    for (CertImpl* c : s->certs) sk_X509_push(untrusted, c->d->x509);
  }
  DWORD bits = 0;
  X509* leaf = impl(context)->d->x509;
  X509_STORE_set_verify_cb(trusted, collectErrors);
  // The order around this call matters: init copies the callback from the store, so the callback
  // is set before, and init resets the ex-data, so the pointer to bits is set after.
  X509_STORE_CTX_init(ctx, trusted, leaf, untrusted);
  X509_STORE_CTX_set_ex_data(ctx, 0, &bits);
  const int verified = X509_verify_cert(ctx);
  // The callback lets every reported problem pass, so a failure with no bits set never reached it.
  // Setting one here keeps such a failure from looking like success.
  if (verified <= 0 && bits == 0) bits |= CERT_TRUST_IS_PARTIAL_CHAIN;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(trusted);

  result->pub.cbSize = sizeof(CERT_CHAIN_CONTEXT);
  result->pub.TrustStatus.dwErrorStatus = bits;
  // This is information for the caller and does not change the policy result.
  result->pub.TrustStatus.dwInfoStatus = X509_check_issued(leaf, leaf) == X509_V_OK ? CERT_TRUST_IS_SELF_SIGNED : 0;
  result->pub.cChain = 1;
  // The chain holds its own reference, so it stays usable after the caller frees the context.
  X509_up_ref(leaf);
  result->leaf = leaf;
  *chain = &result->pub;
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (chain == nullptr) return;
  auto* c = reinterpret_cast<ChainImpl*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
  X509_free(c->leaf);
  delete c;
}

// The return value says whether the policy could be evaluated; the verdict itself is in
// status->dwError, where zero means accepted.
BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain, CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status) {
  // Policies are compared as constant pointer values, not as text.
  if (chain == nullptr || status == nullptr || (policy != CERT_CHAIN_POLICY_SSL && policy != CERT_CHAIN_POLICY_BASE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* c = reinterpret_cast<const ChainImpl*>(chain);
  const DWORD bits = chain->TrustStatus.dwErrorStatus;
  status->dwError = 0;
  status->lChainIndex = -1;
  status->lElementIndex = -1;
  // Only one error can be reported, so the first match in this order wins: with both the time bit
  // and the untrusted-root bit set, the caller sees CERT_E_UNTRUSTEDROOT and not CERT_E_EXPIRED.
  if (bits & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
    status->dwError = TRUST_E_CERT_SIGNATURE;
  else if (bits & CERT_TRUST_IS_UNTRUSTED_ROOT)
    status->dwError = CERT_E_UNTRUSTEDROOT;
  else if (bits & CERT_TRUST_IS_PARTIAL_CHAIN)
    status->dwError = CERT_E_CHAINING;
  else if (bits & CERT_TRUST_IS_NOT_TIME_VALID)
    status->dwError = CERT_E_EXPIRED;
  else if (bits & CERT_TRUST_IS_REVOKED)
    status->dwError = CERT_E_REVOKED;
  else if (bits & (CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_EXTENSION))
    status->dwError = CERT_E_CHAINING;
  if (status->dwError != 0 || policy != CERT_CHAIN_POLICY_SSL) return TRUE;

  const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* ssl =
      para != nullptr ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara) : nullptr;
  // Without extra parameters the certificate is taken to be a server's.
  const bool server = ssl == nullptr || ssl->dwAuthType != AUTHTYPE_CLIENT;
  // The end certificate must be good for the side it authenticates.
  const uint32_t xku = X509_get_extended_key_usage(c->leaf);
  // A certificate without the extended key usage extension is not restricted, so the purpose is
  // tested only when the extension is present.
  if (X509_get_extension_flags(c->leaf) & EXFLAG_XKUSAGE) {
    if (!(xku & (server ? XKU_SSL_SERVER : XKU_SSL_CLIENT)) && !(xku & XKU_ANYEKU)) {
      status->dwError = CERT_E_WRONG_USAGE;
      return TRUE;
    }
  }
  if (server && ssl != nullptr && ssl->pwszServerName != nullptr) {
    std::string host;
    if (!zvplat::utf16ToUtf8(ssl->pwszServerName, host)) {
      status->dwError = CERT_E_CN_NO_MATCH;
      return TRUE;
    }
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    const int match = ip != nullptr ? X509_check_ip_asc(c->leaf, host.c_str(), 0)
                                    : X509_check_host(c->leaf, host.c_str(), host.size(), 0, nullptr);
    ASN1_OCTET_STRING_free(ip);
    // The check functions return 1 for a match, 0 for none and a negative number on error, so
    // everything but 1 counts as a mismatch.
    if (match != 1) status->dwError = CERT_E_CN_NO_MATCH;
  }
  return TRUE;
}
