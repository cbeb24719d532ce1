// Hostile TLS records through DecryptMessage of the security package, one record per
// call as the TLS channel drives it: first raw bytes, then genuine records of an
// in-memory server with fuzz bytes laid over them. The server side is OpenSSL itself,
// in this harness only.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/WinSecurity.h"

namespace {

SSL_CTX* serverContext() {
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, cert);
    SSL_CTX_use_PrivateKey(c, key);
    return c;
  }();
  return ctx;
}

struct Session {
  CredHandle cred{};
  CtxtHandle ctx{};
  SSL* server = nullptr;
  BIO* toServer = nullptr;
  BIO* fromServer = nullptr;
  bool ok = false;

  std::vector<uint8_t> drain() {
    std::vector<uint8_t> out(BIO_ctrl_pending(fromServer));
    if (!out.empty()) BIO_read(fromServer, out.data(), static_cast<int>(out.size()));
    return out;
  }

  Session(bool tls12) {
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = tls12 ? SP_PROT_TLS1_2_CLIENT : SP_PROT_TLS1_3_CLIENT;
    sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    char package[] = UNISP_NAME_A;
    if (AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr, &cred,
                                  nullptr) != SEC_E_OK)
      return;
    server = SSL_new(serverContext());
    toServer = BIO_new(BIO_s_mem());
    fromServer = BIO_new(BIO_s_mem());
    SSL_set_bio(server, toServer, fromServer);
    SSL_set_accept_state(server);
    const ULONG flags = ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_CONFIDENTIALITY;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attr = 0;
    char target[] = "fuzz";
    SECURITY_STATUS st = InitializeSecurityContextA(&cred, nullptr, target, flags, 0, SECURITY_NATIVE_DREP, nullptr,
                                                    0, &ctx, &outDesc, &attr, nullptr);
    for (int round = 0; round < 10 && st == SEC_I_CONTINUE_NEEDED; ++round) {
      if (out.pvBuffer != nullptr) {
        BIO_write(toServer, out.pvBuffer, static_cast<int>(out.cbBuffer));
        FreeContextBuffer(out.pvBuffer);
        out = {0, SECBUFFER_TOKEN, nullptr};
      }
      SSL_do_handshake(server);
      std::vector<uint8_t> reply = drain();
      SecBuffer in[2] = {{static_cast<ULONG>(reply.size()), SECBUFFER_TOKEN, reply.data()}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      st = InitializeSecurityContextA(&cred, &ctx, nullptr, flags, 0, SECURITY_NATIVE_DREP, &inDesc, 0, nullptr,
                                      &outDesc, &attr, nullptr);
    }
    if (out.pvBuffer != nullptr) {
      BIO_write(toServer, out.pvBuffer, static_cast<int>(out.cbBuffer));
      FreeContextBuffer(out.pvBuffer);
    }
    SSL_do_handshake(server);
    drain();
    ok = st == SEC_E_OK;
  }
  ~Session() {
    if (ctx.dwLower != 0) DeleteSecurityContext(&ctx);
    if (cred.dwLower != 0) FreeCredentialsHandle(&cred);
    SSL_free(server);
  }
};

// Decrypts record after record the way the channel does, until the bytes run out.
void decryptAll(Session& s, std::vector<uint8_t> input) {
  bool decryptNext = false;
  for (int guard = 0; guard < 1000 && (!input.empty() || decryptNext); ++guard) {
    decryptNext = false;
    SecBuffer b[4] = {{static_cast<ULONG>(input.size()), SECBUFFER_DATA, input.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const uint8_t first = input.empty() ? 0 : input[0];
    const SECURITY_STATUS st = DecryptMessage(&s.ctx, &desc, 0, nullptr);
    if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) return;
    size_t extra = 0;
    bool data = false;
    for (int i = 1; i < 4; ++i) {
      if (b[i].BufferType == SECBUFFER_DATA && b[i].cbBuffer > 0) {
        volatile uint8_t sink = static_cast<uint8_t*>(b[i].pvBuffer)[b[i].cbBuffer - 1];
        (void)sink;
        data = true;
      }
      if (b[i].BufferType == SECBUFFER_EXTRA) extra = b[i].cbBuffer;
    }
    if (extra > input.size()) __builtin_trap();
    // A record taken is one whose header names a content type; only data kept from a
    // renegotiation comes without a record.
    if (extra < input.size() && (first < 20 || first > 24)) __builtin_trap();
    if (extra == input.size() && !data && !input.empty()) __builtin_trap();
    input.erase(input.begin(), input.end() - static_cast<std::ptrdiff_t>(extra));
    if (st == SEC_I_RENEGOTIATE) {
      // As the channel does: the bytes behind the request go to the handshake first,
      // and what it keeps of application data comes out of the next decrypt.
      SecBuffer in[2] = {{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      ULONG attr = 0;
      const SECURITY_STATUS hs =
          InitializeSecurityContextA(&s.cred, &s.ctx, nullptr, ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM, 0,
                                     SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &outDesc, &attr, nullptr);
      if (out.pvBuffer != nullptr) FreeContextBuffer(out.pvBuffer);
      if (hs < 0) return;
      const size_t kept = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : hs == SEC_E_INCOMPLETE_MESSAGE
                                                                                      ? input.size()
                                                                                      : 0;
      if (kept > input.size()) __builtin_trap();
      input.erase(input.begin(), input.end() - static_cast<std::ptrdiff_t>(kept));
      decryptNext = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Session s((data[0] & 2) != 0);
  if (!s.ok) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    decryptAll(s, std::vector<uint8_t>(body, body + n));
    return 0;
  }
  // Genuine records (data, a key update on 1.3 or a HelloRequest on 1.2, more data, a
  // close_notify), the fuzz bytes laid over them and the length cut where the input says.
  const char text[] = "application data from the server";
  SSL_write(s.server, text, sizeof text);
  if (SSL_version(s.server) == TLS1_3_VERSION) {
    SSL_key_update(s.server, SSL_KEY_UPDATE_REQUESTED);
  } else {
    // A HelloRequest with data behind it: the data comes while our renegotiation runs.
    SSL_renegotiate(s.server);
    SSL_do_handshake(s.server);
  }
  SSL_write(s.server, text, sizeof text);
  SSL_shutdown(s.server);
  std::vector<uint8_t> records = s.drain();
  if (records.empty()) return 0;
  for (size_t i = 1; i < n; ++i) records[(i * 7 + body[0]) % records.size()] ^= body[i];
  records.resize(records.size() - (body[0] % 4 == 0 ? body[0] % records.size() : 0));
  decryptAll(s, records);
  return 0;
}
