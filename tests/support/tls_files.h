// A self-signed certificate and its key, made with the openssl command in a fresh
// temporary folder, for tests of the HTTPS listener. The folder is removed with
// the object.
//
//   testkit::TlsFiles tls;                  // EC key, CN=localhost
//   options.cert_path = tls.cert_path();
#pragma once

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace testkit {

class TlsFiles {
 public:
  TlsFiles();  // throws std::runtime_error when openssl fails
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  const std::string& dir() const { return dir_; }
  std::string cert_path() const { return dir_ + "/cert.pem"; }
  std::string key_path() const { return dir_ + "/key.pem"; }
  // Writes `text` to `name` in the folder and returns its path.
  std::string write(std::string_view name, std::string_view text) const;
  // Runs `openssl {args}` in the folder; throws when it fails.
  void openssl(std::string_view args) const;

 private:
  TempDir tmp_{"tls"};
  std::string dir_ = tmp_.path().string();
};

}  // namespace testkit
