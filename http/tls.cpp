// TLS server configuration from PEM files: the certificate chain in file order and
// exactly one private key, no client certificates, ALPN by server preference.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/runtime.h"
#include "http/server.h"
#include "core/util/file.h"

namespace http {

namespace {

// ALPN protocols in wire form, in our order of preference.
constexpr unsigned char kAlpnHttp11Only[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Each protocol name is preceded by its length in one byte: 2 for "h2", 8 for "http/1.1", 12 bytes
// in all. The array is built from single characters, so there is no terminating zero and `sizeof`
// is exactly the length to pass on.
constexpr unsigned char kAlpnH2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Takes the oldest error from the calling thread's OpenSSL queue and throws the rest away, so a
// later failure on this thread cannot report a stale cause. `fallback` is the text when the queue
// is empty.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// One decoded section: the label from its BEGIN line and the raw bytes that the base64 stood for.
// The bytes may contain zeros, so `der` goes by its size.
struct PemSection {
  std::string name;
  std::string der;
};

// Every PEM section of `text` in order; a malformed section is an error.
util::Result<std::vector<PemSection>> read_pem_sections(std::string_view text) {
  std::vector<PemSection> out;
  // The BIO reads straight from `text` without copying it, so it must not outlive the caller's
  // buffer; it is freed on the one path that leaves the loop.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return util::Error(openssl_error_text("cannot read PEM text"));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A return other than 1 means either the end of the text or a broken section; only the error
    // queue tells the two apart. That is why the queue was cleared before the loop.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long code = ERR_peek_last_error();
      BIO_free(bio);
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        // Reaching the end leaves "no start line" in the queue. Left there, it would turn up as
        // the cause of some later, unrelated failure.
        ERR_clear_error();
        return out;  // no more sections
      }
      return util::Error(openssl_error_text("malformed PEM section"));
    }
    // Copies name and bytes into the section first, because the three buffers belong to OpenSSL's
    // allocator and are released right after.
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// Puts the path into the error text, so that the operator can tell which of the two files failed.
util::Result<std::string> read_whole_file(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return util::make_error("failed to read from file `{}`: {}", path, text.error().message);
  return text;
}

}  // namespace

// Works through parsing, key selection, certificates, private key and ALPN in that order. The
// certificate has to be in the context before the key, since the key is checked against it. Each
// early return drops `ctx`, and the native context goes with it.
util::Result<std::shared_ptr<asio::ssl::context>> build_tls_context(std::string_view cert_pem,
                                                                    std::string_view key_pem) {
  auto cert_sections = read_pem_sections(cert_pem);
  if (!cert_sections) return std::move(cert_sections).error();
  auto key_sections = read_pem_sections(key_pem);
  if (!key_sections) return std::move(key_sections).error();

  // Points into `key_sections`, which must stay unchanged while these are in use. Sections with
  // other labels, such as "EC PARAMETERS", are passed over, so a key file may hold them beside its
  // one key; an "ENCRYPTED PRIVATE KEY" is passed over too and does not count as a key.
  std::vector<const PemSection*> keys;
  for (const auto& s : *key_sections) {
    if (s.name == "RSA PRIVATE KEY" || s.name == "EC PRIVATE KEY" || s.name == "PRIVATE KEY") {
      keys.push_back(&s);
    }
  }
  if (keys.size() != 1) return util::Error("private key format not supported");

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Clients cannot renegotiate an established session, and the server's cipher order wins over the
  // client's.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  ERR_clear_error();

  // The first certificate becomes the server's own and the later ones its chain, so the file must
  // begin with the server certificate. After the loop, a flag that is still true means that no
  // certificate was found.
  bool first = true;
  for (const auto& s : *cert_sections) {
    if (s.name != "CERTIFICATE") continue;
    // `d2i_X509` moves the pointer it is given past the parsed bytes, so it gets a local copy.
    const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    if (!cert) return util::Error(openssl_error_text("invalid certificate"));
    int ok = first ? SSL_CTX_use_certificate(native, cert) : SSL_CTX_add1_chain_cert(native, cert);
    // Both calls above take their own reference to the certificate, so this one is released
    // whether they succeeded or not.
    X509_free(cert);
    if (ok != 1) return util::Error(openssl_error_text("certificate refused"));
    first = false;
  }
  if (first) return util::Error("no certificates found in the certificate file");

  const PemSection& key = *keys.front();
  const auto* p = reinterpret_cast<const unsigned char*>(key.der.data());
  EVP_PKEY* pkey = nullptr;
  // PKCS#8 names the key's algorithm inside the data. The two older forms do not, so for them the
  // type comes from the section label.
  if (key.name == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.der.size()));
    if (info) {
      pkey = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else {
    int type = key.name == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
    pkey = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(key.der.size()));
  }
  if (!pkey) return util::Error(openssl_error_text("invalid private key"));
  // The context keeps its own reference to the key, so the local one can be released before the
  // result is looked at.
  int ok = SSL_CTX_use_PrivateKey(native, pkey);
  EVP_PKEY_free(pkey);
  if (ok != 1 || SSL_CTX_check_private_key(native) != 1) {
    return util::Error(openssl_error_text("private key does not match the certificate"));
  }

  SSL_CTX_set_alpn_select_cb(
      native,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        const unsigned char* ours = kServeHttp2 ? kAlpnH2First : kAlpnHttp11Only;
        unsigned ours_len = kServeHttp2 ? sizeof kAlpnH2First : sizeof kAlpnHttp11Only;
        unsigned char* selected = nullptr;
        // With our list passed first, our order decides: a client offering "http/1.1" then "h2"
        // still gets "h2". On a match `selected` points into our constant array, which outlives
        // the handshake as the callback's result must.
        if (SSL_select_next_proto(&selected, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

// The lambda owns copies of both paths because it runs on another thread. It reads the certificate
// first, so when both files are unreadable the error names that one. The context is built only
// after the wait, from the two texts.
asio::awaitable<util::Result<std::shared_ptr<asio::ssl::context>>> load_tls_context(std::string cert_path,
                                                                                    std::string key_path) {
  auto read_both = [cert_path, key_path]() -> util::Result<std::pair<std::string, std::string>> {
    auto cert = read_whole_file(cert_path);
    if (!cert) return std::move(cert).error();
    auto key = read_whole_file(key_path);
    if (!key) return std::move(key).error();
    return std::pair{std::move(*cert), std::move(*key)};
  };
  auto files = co_await run_blocking(std::move(read_both));
  if (!files) co_return std::move(files).error();
  co_return build_tls_context(files->first, files->second);
}

}  // namespace http
