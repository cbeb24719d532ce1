#include "platform/WinSecurity.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/CertBridge.h"

namespace {

constexpr ULONG_PTR kCredMagic = 0x7A764352;  // "zvCR"
constexpr ULONG_PTR kCtxtMagic = 0x7A764358;  // "zvCX"
constexpr ULONG kRecordHeader = 5;
constexpr ULONG kMaxPlaintext = 16384;
// The longest record payload a peer may send: plain text plus what compression and the
// cipher may add in TLS 1.2 (TLS 1.3 allows less).
constexpr ULONG kMaxRecordPayload = 16384 + 2048;
// Room behind the data for whatever a record adds: explicit IV, MAC or tag, padding.
constexpr ULONG kTrailerRoom = 320;

struct Credential {
  SSL_CTX* ctx = nullptr;
  // The client certificate and the key of its container, when the credentials have one.
  X509* clientCert = nullptr;
  EVP_PKEY* clientKey = nullptr;
};

struct Context {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // records from the peer, fed by the caller's buffers
  BIO* out = nullptr;  // records for the peer, handed out as tokens
  bool shutdownAsked = false;
  bool shutdownSent = false;
  // The server asked for a client certificate: the first time the caller is told
  // (SEC_I_INCOMPLETE_CREDENTIALS), then the handshake goes on without one.
  bool certAsked = false;
  bool certAnswered = false;
  ULONG retryConsumed = 0;
  // The first handshake is done: what comes later is a renegotiation or a
  // post-handshake message, and application records may arrive in between.
  bool established = false;
  // Application data that came while a renegotiation ran; the next DecryptMessage
  // hands it out ahead of the records behind it.
  std::vector<BYTE> held;
  bool heldHandedOut = false;
};

Credential* credential(PCredHandle h) {
  if (h == nullptr || h->dwUpper != kCredMagic || h->dwLower == 0) return nullptr;
  return reinterpret_cast<Credential*>(h->dwLower);
}

Context* context(PCtxtHandle h) {
  if (h == nullptr || h->dwUpper != kCtxtMagic || h->dwLower == 0) return nullptr;
  return reinterpret_cast<Context*>(h->dwLower);
}

int clientCertCallback(SSL* ssl, X509** cert, EVP_PKEY** key) {
  auto* c = static_cast<Context*>(SSL_get_app_data(ssl));
  auto* cred = static_cast<Credential*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (cred != nullptr && cred->clientCert != nullptr && cred->clientKey != nullptr) {
    X509_up_ref(cred->clientCert);
    EVP_PKEY_up_ref(cred->clientKey);
    *cert = cred->clientCert;
    *key = cred->clientKey;
    return 1;
  }
  if (c != nullptr && !c->certAnswered) {
    c->certAnswered = true;
    c->certAsked = true;
    return -1;  // suspends the handshake: SSL_ERROR_WANT_X509_LOOKUP
  }
  return 0;  // go on without a certificate
}

// Whether the bytes in hand of a record header can start a TLS record: a known content
// type (change_cipher_spec, alert, handshake, application_data, heartbeat), major
// version 3 and a payload no longer than a peer may send.
bool plausibleHeader(const BYTE* p, ULONG n) {
  if (n >= 1 && (p[0] < 20 || p[0] > 24)) return false;
  if (n >= 2 && p[1] != 3) return false;
  if (n >= kRecordHeader && ((static_cast<ULONG>(p[3]) << 8) | p[4]) > kMaxRecordPayload) return false;
  return true;
}

// The length of the whole records at the start of the bytes.
ULONG wholeRecords(const BYTE* p, ULONG n) {
  ULONG at = 0;
  while (n - at >= kRecordHeader) {
    const ULONG len = kRecordHeader + ((static_cast<ULONG>(p[at + 3]) << 8) | p[at + 4]);
    if (n - at < len) break;
    at += len;
  }
  return at;
}

// Moves what OpenSSL wrote for the peer into a new token buffer.
bool takeOutput(Context& c, SecBufferDesc* output, ULONG* attributes, bool extendedError) {
  const size_t pending = BIO_ctrl_pending(c.out);
  SecBuffer* token = nullptr;
  if (output != nullptr)
    for (ULONG i = 0; i < output->cBuffers; ++i)
      if (output->pBuffers[i].BufferType == SECBUFFER_TOKEN) token = &output->pBuffers[i];
  if (token == nullptr) {
    if (pending != 0) {
      char scratch[4096];
      while (BIO_read(c.out, scratch, sizeof scratch) > 0) {
      }
    }
    return pending == 0;
  }
  token->cbBuffer = 0;
  token->pvBuffer = nullptr;
  if (pending == 0) return true;
  void* block = malloc(pending);
  if (block == nullptr) return false;
  const int got = BIO_read(c.out, block, static_cast<int>(pending));
  token->pvBuffer = block;
  token->cbBuffer = got > 0 ? static_cast<ULONG>(got) : 0;
  if (extendedError && attributes != nullptr) *attributes |= ISC_RET_EXTENDED_ERROR;
  return true;
}

SecBuffer* inputBuffer(SecBufferDesc* desc, ULONG index) {
  return desc != nullptr && desc->pBuffers != nullptr && index < desc->cBuffers ? &desc->pBuffers[index] : nullptr;
}

void setExtra(SecBufferDesc* input, ULONG count) {
  SecBuffer* b = inputBuffer(input, 1);
  if (b == nullptr) return;
  if (count != 0) {
    b->BufferType = SECBUFFER_EXTRA;
    b->cbBuffer = count;
  } else {
    b->BufferType = SECBUFFER_EMPTY;
    b->cbBuffer = 0;
  }
}

SECURITY_STATUS handshakeError(Context& c, SecBufferDesc* output, ULONG* attributes) {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  takeOutput(c, output, attributes, true);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(e);
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_NO_PROTOCOLS_AVAILABLE ||
        reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_NO_SHARED_CIPHER ||
        reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
      return SEC_E_ALGORITHM_MISMATCH;
  }
  return SEC_E_ILLEGAL_MESSAGE;
}

bool isAddressLiteral(const char* name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name);
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

SECURITY_STATUS startContext(Credential& cred, const char* target, PCtxtHandle newContext, SecBufferDesc* output,
                             ULONG* attributes) {
  auto* c = new (std::nothrow) Context();
  if (c == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  c->ssl = SSL_new(cred.ctx);
  c->in = BIO_new(BIO_s_mem());
  c->out = BIO_new(BIO_s_mem());
  if (c->ssl == nullptr || c->in == nullptr || c->out == nullptr) {
    SSL_free(c->ssl);
    BIO_free(c->in);
    BIO_free(c->out);
    delete c;
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  // An empty memory BIO means "no bytes yet", not end of file.
  BIO_set_mem_eof_return(c->in, -1);
  SSL_set_bio(c->ssl, c->in, c->out);
  SSL_set_app_data(c->ssl, c);
  SSL_set_connect_state(c->ssl);
  if (target != nullptr && *target != '\0' && !isAddressLiteral(target)) SSL_set_tlsext_host_name(c->ssl, target);
  newContext->dwLower = reinterpret_cast<ULONG_PTR>(c);
  newContext->dwUpper = kCtxtMagic;
  const int r = SSL_do_handshake(c->ssl);
  if (r <= 0 && SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) return handshakeError(*c, output, attributes);
  if (!takeOutput(*c, output, attributes, false)) return SEC_E_INSUFFICIENT_MEMORY;
  return SEC_I_CONTINUE_NEEDED;
}

// Runs a renegotiation on through SSL_read, which, unlike SSL_do_handshake, takes the
// application records the peer sent before it saw our hello; they are kept in order.
// Returns SSL_ERROR_WANT_READ once everything fed is taken, else the failure.
int driveRenegotiation(Context& c) {
  BYTE scratch[kMaxPlaintext];
  for (;;) {
    const int n = SSL_read(c.ssl, scratch, static_cast<int>(sizeof scratch));
    if (n > 0) {
      c.held.insert(c.held.end(), scratch, scratch + n);
      continue;
    }
    return SSL_get_error(c.ssl, n);
  }
}

SECURITY_STATUS continueHandshake(Context& c, SecBufferDesc* input, SecBufferDesc* output, ULONG* attributes) {
  SecBuffer* token = inputBuffer(input, 0);
  const BYTE* bytes = token != nullptr ? static_cast<const BYTE*>(token->pvBuffer) : nullptr;
  const ULONG length = token != nullptr && bytes != nullptr ? token->cbBuffer : 0;

  // After a renegotiation request or a KeyUpdate, the answer waits to be handed out;
  // bytes short of a whole record stay with the caller.
  if (BIO_ctrl_pending(c.out) != 0 && wholeRecords(bytes, length) == 0) {
    if (!takeOutput(c, output, attributes, false)) return SEC_E_INSUFFICIENT_MEMORY;
    setExtra(input, length);
    return SSL_is_init_finished(c.ssl) ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
  }

  // A retry after SEC_I_INCOMPLETE_CREDENTIALS offers the bytes already taken again.
  ULONG skip = 0;
  if (c.certAsked) {
    c.certAsked = false;
    skip = c.retryConsumed <= length ? c.retryConsumed : length;
  }
  const ULONG whole = wholeRecords(bytes + skip, length - skip);
  if (whole == 0 && skip == 0) {
    if (SSL_is_init_finished(c.ssl)) return SEC_E_OK;
    SecBuffer* missing = inputBuffer(input, 1);
    if (missing != nullptr) {
      missing->BufferType = SECBUFFER_MISSING;
      missing->cbBuffer = 0;
    }
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  if (whole != 0 && BIO_write(c.in, bytes + skip, static_cast<int>(whole)) != static_cast<int>(whole))
    return SEC_E_INSUFFICIENT_MEMORY;
  const ULONG fed = skip + whole;

  if (c.established) {
    const int err = driveRenegotiation(c);
    if (err != SSL_ERROR_WANT_READ) {
      if (err == SSL_ERROR_WANT_X509_LOOKUP) {
        c.certAsked = true;
        c.retryConsumed = fed;
        if (!takeOutput(c, output, attributes, false)) return SEC_E_INSUFFICIENT_MEMORY;
        return SEC_I_INCOMPLETE_CREDENTIALS;
      }
      return handshakeError(c, output, attributes);
    }
    if (!takeOutput(c, output, attributes, false)) return SEC_E_INSUFFICIENT_MEMORY;
    setExtra(input, length - fed);
    return SSL_is_init_finished(c.ssl) ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
  }

  const int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.established = true;
    // Records fed behind the last handshake message go back to the caller.
    const size_t unread = BIO_ctrl_pending(c.in);
    (void)BIO_reset(c.in);
    if (!takeOutput(c, output, attributes, false)) return SEC_E_INSUFFICIENT_MEMORY;
    setExtra(input, static_cast<ULONG>(length - fed + unread));
    return SEC_E_OK;
  }
  const int err = SSL_get_error(c.ssl, r);
  if (err == SSL_ERROR_WANT_X509_LOOKUP) {
    c.certAsked = true;
    c.retryConsumed = fed;
    if (!takeOutput(c, output, attributes, false)) return SEC_E_INSUFFICIENT_MEMORY;
    return SEC_I_INCOMPLETE_CREDENTIALS;
  }
  if (err != SSL_ERROR_WANT_READ) return handshakeError(c, output, attributes);
  if (!takeOutput(c, output, attributes, false)) return SEC_E_INSUFFICIENT_MEMORY;
  setExtra(input, length - fed);
  return SEC_I_CONTINUE_NEEDED;
}

void setBuffer(SecBuffer& b, ULONG type, void* p, ULONG n) {
  b.BufferType = type;
  b.pvBuffer = p;
  b.cbBuffer = n;
}

DWORD protocolId(int version) {
  switch (version) {
    case TLS1_3_VERSION: return SP_PROT_TLS1_3_CLIENT;
    case TLS1_2_VERSION: return SP_PROT_TLS1_2_CLIENT;
    case TLS1_1_VERSION: return SP_PROT_TLS1_1_CLIENT;
    case TLS1_VERSION: return SP_PROT_TLS1_CLIENT;
    default: return 0;
  }
}

ALG_ID cipherId(int nid) {
  switch (nid) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm: return CALG_AES_128;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm: return CALG_AES_256;
    case NID_des_ede3_cbc: return CALG_3DES;
    case NID_rc4: return CALG_RC4;
    case NID_chacha20_poly1305: return CALG_CHACHA20;
    default: return 0;
  }
}

ALG_ID hashId(int nid) {
  switch (nid) {
    case NID_md5: return CALG_MD5;
    case NID_sha1: return CALG_SHA1;
    case NID_sha256: return CALG_SHA_256;
    case NID_sha384: return CALG_SHA_384;
    case NID_sha512: return CALG_SHA_512;
    default: return 0;
  }
}

void connectionInfo(SSL* ssl, SecPkgContext_ConnectionInfo& info) {
  info = SecPkgContext_ConnectionInfo{};
  info.dwProtocol = protocolId(SSL_version(ssl));
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return;
  info.aiCipher = cipherId(SSL_CIPHER_get_cipher_nid(cipher));
  info.dwCipherStrength = static_cast<DWORD>(SSL_CIPHER_get_bits(cipher, nullptr));
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
  if (md != nullptr) {
    info.aiHash = hashId(EVP_MD_get_type(md));
    info.dwHashStrength = static_cast<DWORD>(EVP_MD_get_size(md) * 8);
  }
  const int kx = SSL_CIPHER_get_kx_nid(cipher);
  EVP_PKEY* peerKey = nullptr;
  SSL_get_peer_tmp_key(ssl, &peerKey);
  if (kx == NID_kx_rsa) {
    info.aiExch = CALG_RSA_KEYX;
  } else if (kx == NID_kx_dhe || (peerKey != nullptr && EVP_PKEY_get_base_id(peerKey) == EVP_PKEY_DH)) {
    info.aiExch = CALG_DH_EPHEM;
  } else {
    info.aiExch = CALG_ECDH_EPHEM;
  }
  if (peerKey != nullptr) {
    info.dwExchStrength = static_cast<DWORD>(EVP_PKEY_get_bits(peerKey));
    EVP_PKEY_free(peerKey);
  }
}

bool setProtocols(SSL_CTX* ctx, DWORD mask) {
  if (mask == 0) return true;
  int low = 0, high = 0;
  const struct {
    DWORD bits;
    int version;
  } table[] = {{SP_PROT_TLS1_CLIENT | SP_PROT_TLS1_SERVER, TLS1_VERSION},
               {SP_PROT_TLS1_1_CLIENT | 0x100u, TLS1_1_VERSION},
               {SP_PROT_TLS1_2_CLIENT | 0x400u, TLS1_2_VERSION},
               {SP_PROT_TLS1_3_CLIENT | 0x1000u, TLS1_3_VERSION}};
  for (const auto& row : table) {
    if (!(mask & row.bits)) continue;
    if (low == 0) low = row.version;
    high = row.version;
  }
  // SSL 2.0, SSL 3.0 and PCT 1.0 are gone from the TLS library.
  if (low == 0) return false;
  // The older protocols need the lowest security level to be offered at all.
  if (high < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  return SSL_CTX_set_min_proto_version(ctx, low) == 1 && SSL_CTX_set_max_proto_version(ctx, high) == 1;
}

SecurityFunctionTableA g_table;

}  // namespace

SECURITY_STATUS AcquireCredentialsHandleA(LPSTR principal, LPSTR package, ULONG credentialUse, void* logonId,
                                          void* authData, SEC_GET_KEY_FN getKey, void* getKeyArgument,
                                          PCredHandle credentialOut, TimeStamp* expiry) {
  (void)principal;
  (void)logonId;
  (void)getKey;
  (void)getKeyArgument;
  if (credentialOut == nullptr) return SEC_E_INVALID_HANDLE;
  credentialOut->dwLower = credentialOut->dwUpper = 0;
  if (package == nullptr || strcmp(package, UNISP_NAME_A) != 0) return SEC_E_SECPKG_NOT_FOUND;
  // Only the client side exists.
  if (credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  const auto* sc = static_cast<const SCHANNEL_CRED*>(authData);
  if (sc != nullptr && sc->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;

  auto* cred = new (std::nothrow) Credential();
  if (cred == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
  cred->ctx = SSL_CTX_new(TLS_client_method());
  if (cred->ctx == nullptr) {
    delete cred;
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  // The caller checks the server's certificate itself.
  SSL_CTX_set_verify(cred->ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_app_data(cred->ctx, cred);
  SSL_CTX_set_client_cert_cb(cred->ctx, clientCertCallback);
  // Whole records in, whole records out: the caller frames them.
  SSL_CTX_clear_mode(cred->ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_options(cred->ctx, SSL_OP_NO_TICKET);
  if (sc != nullptr) {
    if (!setProtocols(cred->ctx, sc->grbitEnabledProtocols)) {
      SSL_CTX_free(cred->ctx);
      delete cred;
      return SEC_E_ALGORITHM_MISMATCH;
    }
    if (sc->cCreds != 0 && sc->paCred != nullptr && sc->paCred[0] != nullptr) {
      // A client certificate is only of use with the key of its container.
      cred->clientKey = zvplat::linkedPrivateKey(sc->paCred[0]);
      if (cred->clientKey == nullptr) {
        SSL_CTX_free(cred->ctx);
        delete cred;
        return SEC_E_NO_CREDENTIALS;
      }
      cred->clientCert = zvplat::certX509(sc->paCred[0]);
      X509_up_ref(cred->clientCert);
    }
  }
  credentialOut->dwLower = reinterpret_cast<ULONG_PTR>(cred);
  credentialOut->dwUpper = kCredMagic;
  if (expiry != nullptr) {
    expiry->LowPart = 0xFFFFFFFFu;
    expiry->HighPart = 0x7FFFFFFF;
  }
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle h) {
  Credential* cred = credential(h);
  if (cred == nullptr) return SEC_E_INVALID_HANDLE;
  // Contexts made with it hold their own reference on the TLS settings, which from
  // now on offer no client certificate.
  SSL_CTX_set_app_data(cred->ctx, nullptr);
  SSL_CTX_free(cred->ctx);
  X509_free(cred->clientCert);
  EVP_PKEY_free(cred->clientKey);
  delete cred;
  h->dwLower = h->dwUpper = 0;
  return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextA(PCredHandle credentialIn, PCtxtHandle contextIn, LPSTR targetName,
                                           ULONG contextReq, ULONG reserved1, ULONG targetDataRep,
                                           SecBufferDesc* input, ULONG reserved2, PCtxtHandle newContext,
                                           SecBufferDesc* output, ULONG* contextAttr, TimeStamp* expiry) {
  (void)reserved1;
  (void)targetDataRep;
  (void)reserved2;
  (void)expiry;
  if (contextAttr != nullptr) *contextAttr = contextReq & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT |
                                                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                                           ISC_REQ_STREAM);
  if (contextIn == nullptr) {
    Credential* cred = credential(credentialIn);
    if (cred == nullptr) return SEC_E_NO_CREDENTIALS;
    if (newContext == nullptr) return SEC_E_INVALID_HANDLE;
    return startContext(*cred, targetName, newContext, output, contextAttr);
  }
  Context* c = context(contextIn);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  if (credential(credentialIn) == nullptr) return SEC_E_NO_CREDENTIALS;
  if (c->shutdownAsked) {
    if (!c->shutdownSent) {
      c->shutdownSent = true;
      SSL_shutdown(c->ssl);
    }
    if (!takeOutput(*c, output, contextAttr, false)) return SEC_E_INSUFFICIENT_MEMORY;
    return SEC_E_OK;
  }
  return continueHandshake(*c, input, output, contextAttr);
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle h) {
  Context* c = context(h);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  SSL_free(c->ssl);  // frees both BIOs
  delete c;
  h->dwLower = h->dwUpper = 0;
  return SEC_E_OK;
}

SECURITY_STATUS ApplyControlToken(PCtxtHandle h, SecBufferDesc* input) {
  Context* c = context(h);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  SecBuffer* token = inputBuffer(input, 0);
  if (token == nullptr || token->BufferType != SECBUFFER_TOKEN || token->cbBuffer < sizeof(DWORD) ||
      token->pvBuffer == nullptr)
    return SEC_E_INVALID_TOKEN;
  DWORD kind = 0;
  memcpy(&kind, token->pvBuffer, sizeof kind);
  if (kind != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  c->shutdownAsked = true;
  return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesA(PCtxtHandle h, ULONG attribute, void* buffer) {
  Context* c = context(h);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  if (buffer == nullptr) return SEC_E_INTERNAL_ERROR;
  switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
      auto* sizes = static_cast<SecPkgContext_StreamSizes*>(buffer);
      sizes->cbHeader = kRecordHeader;
      sizes->cbTrailer = kTrailerRoom;
      sizes->cbMaximumMessage = kMaxPlaintext;
      sizes->cBuffers = 4;
      sizes->cbBlockSize = 16;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      X509* peer = SSL_get0_peer_certificate(c->ssl);
      if (peer == nullptr) return SEC_E_NO_CREDENTIALS;
      PCCERT_CONTEXT cert = zvplat::certContextWithChain(peer, SSL_get_peer_cert_chain(c->ssl));
      if (cert == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
      *static_cast<PCCERT_CONTEXT*>(buffer) = cert;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO:
      if (!SSL_is_init_finished(c->ssl)) return SEC_E_INVALID_HANDLE;
      connectionInfo(c->ssl, *static_cast<SecPkgContext_ConnectionInfo*>(buffer));
      return SEC_E_OK;
    case SECPKG_ATTR_ISSUER_LIST_EX: {
      // The server's list of acceptable issuers is not kept.
      auto* list = static_cast<SecPkgContext_IssuerListInfoEx*>(buffer);
      list->aIssuers = nullptr;
      list->cIssuers = 0;
      return SEC_E_OK;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
  free(buffer);
  return SEC_E_OK;
}

SECURITY_STATUS EncryptMessage(PCtxtHandle h, ULONG quality, SecBufferDesc* message, ULONG sequence) {
  (void)quality;
  (void)sequence;
  Context* c = context(h);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  if (message == nullptr || message->cBuffers < 3) return SEC_E_INVALID_TOKEN;
  SecBuffer* header = nullptr;
  SecBuffer* data = nullptr;
  SecBuffer* trailer = nullptr;
  for (ULONG i = 0; i < message->cBuffers; ++i) {
    SecBuffer& b = message->pBuffers[i];
    if (b.BufferType == SECBUFFER_STREAM_HEADER && header == nullptr) header = &b;
    if (b.BufferType == SECBUFFER_DATA && data == nullptr) data = &b;
    if (b.BufferType == SECBUFFER_STREAM_TRAILER && trailer == nullptr) trailer = &b;
  }
  if (header == nullptr || data == nullptr || trailer == nullptr || header->cbBuffer < kRecordHeader ||
      data->cbBuffer == 0 || data->cbBuffer > kMaxPlaintext)
    return SEC_E_INVALID_TOKEN;
  if (SSL_write(c->ssl, data->pvBuffer, static_cast<int>(data->cbBuffer)) != static_cast<int>(data->cbBuffer)) {
    ERR_clear_error();
    return SEC_E_CONTEXT_EXPIRED;
  }
  // One record: its header, the encrypted data, then what the cipher adds.
  const size_t recordLength = BIO_ctrl_pending(c->out);
  const ULONG dataLength = data->cbBuffer;
  if (recordLength < kRecordHeader + dataLength ||
      recordLength > kRecordHeader + dataLength + trailer->cbBuffer) {
    (void)BIO_reset(c->out);
    return SEC_E_BUFFER_TOO_SMALL;
  }
  BIO_read(c->out, header->pvBuffer, static_cast<int>(kRecordHeader));
  BIO_read(c->out, data->pvBuffer, static_cast<int>(dataLength));
  const ULONG rest = static_cast<ULONG>(recordLength) - kRecordHeader - dataLength;
  if (rest != 0) BIO_read(c->out, trailer->pvBuffer, static_cast<int>(rest));
  header->cbBuffer = kRecordHeader;
  trailer->cbBuffer = rest;
  return SEC_E_OK;
}

SECURITY_STATUS DecryptMessage(PCtxtHandle h, SecBufferDesc* message, ULONG sequence, ULONG* quality) {
  (void)sequence;
  if (quality != nullptr) *quality = 0;
  Context* c = context(h);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  if (message == nullptr || message->cBuffers < 4 || message->pBuffers[0].BufferType != SECBUFFER_DATA)
    return SEC_E_INVALID_TOKEN;
  SecBuffer* b = message->pBuffers;
  auto* bytes = static_cast<BYTE*>(b[0].pvBuffer);
  const ULONG length = bytes != nullptr ? b[0].cbBuffer : 0;
  for (ULONG i = 1; i < 4; ++i) setBuffer(b[i], SECBUFFER_EMPTY, nullptr, 0);

  // Data kept from a renegotiation comes first; the bytes given wait behind it.
  if (c->heldHandedOut) {
    c->held.clear();
    c->heldHandedOut = false;
  }
  if (!c->held.empty()) {
    c->heldHandedOut = true;
    setBuffer(b[0], SECBUFFER_STREAM_HEADER, bytes, 0);
    setBuffer(b[1], SECBUFFER_DATA, c->held.data(), static_cast<ULONG>(c->held.size()));
    if (length != 0) setBuffer(b[3], SECBUFFER_EXTRA, bytes, length);
    return SEC_E_OK;
  }
  // Bytes that cannot start a record fail at once instead of waiting for a length that
  // never comes.
  if (!plausibleHeader(bytes, length < kRecordHeader ? length : kRecordHeader)) return SEC_E_ILLEGAL_MESSAGE;
  if (length < kRecordHeader) {
    setBuffer(b[1], SECBUFFER_MISSING, nullptr, kRecordHeader - length);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  const ULONG payload = (static_cast<ULONG>(bytes[3]) << 8) | bytes[4];
  const ULONG record = kRecordHeader + payload;
  if (length < record) {
    setBuffer(b[1], SECBUFFER_MISSING, nullptr, record - length);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  if (BIO_write(c->in, bytes, static_cast<int>(record)) != static_cast<int>(record)) return SEC_E_INSUFFICIENT_MEMORY;
  // The plain text is never longer than the record's payload: decrypt in place.
  const int n = payload != 0 ? SSL_read(c->ssl, bytes + kRecordHeader, static_cast<int>(payload)) : 0;
  const ULONG extra = length - record;
  if (extra != 0) setBuffer(b[3], SECBUFFER_EXTRA, bytes + record, extra);
  if (n > 0) {
    setBuffer(b[0], SECBUFFER_STREAM_HEADER, bytes, kRecordHeader);
    setBuffer(b[1], SECBUFFER_DATA, bytes + kRecordHeader, static_cast<ULONG>(n));
    setBuffer(b[2], SECBUFFER_STREAM_TRAILER, bytes + kRecordHeader + n, payload - static_cast<ULONG>(n));
    return SEC_E_OK;
  }
  const int err = SSL_get_error(c->ssl, n);
  (void)BIO_reset(c->in);
  if (err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    setBuffer(b[3], SECBUFFER_EMPTY, nullptr, 0);
    return SEC_I_CONTEXT_EXPIRED;
  }
  if (err == SSL_ERROR_WANT_READ || payload == 0) {
    // A record without application data (a session ticket, a KeyUpdate, a
    // renegotiation request); the TLS layer may have an answer to send.
    setBuffer(b[0], SECBUFFER_STREAM_HEADER, bytes, kRecordHeader);
    setBuffer(b[1], SECBUFFER_DATA, bytes + kRecordHeader, 0);
    return BIO_ctrl_pending(c->out) != 0 ? SEC_I_RENEGOTIATE : SEC_E_OK;
  }
  ERR_clear_error();
  return SEC_E_DECRYPT_FAILURE;
}

PSecurityFunctionTableA InitSecurityInterfaceA() {
  static const bool filled = [] {
    g_table = SecurityFunctionTableA{};
    g_table.dwVersion = 1;
    g_table.AcquireCredentialsHandleA = AcquireCredentialsHandleA;
    g_table.FreeCredentialsHandle = FreeCredentialsHandle;
    g_table.InitializeSecurityContextA = InitializeSecurityContextA;
    g_table.DeleteSecurityContext = DeleteSecurityContext;
    g_table.ApplyControlToken = ApplyControlToken;
    g_table.QueryContextAttributesA = QueryContextAttributesA;
    g_table.FreeContextBuffer = FreeContextBuffer;
    g_table.EncryptMessage = EncryptMessage;
    g_table.DecryptMessage = DecryptMessage;
    return true;
  }();
  (void)filled;
  return &g_table;
}
