// Certificate files for TLS tests, made by the openssl command.
#include "support/tls_files.h"

#include <cstdlib>
#include <stdexcept>

#include "support/files.h"

namespace testkit {

TlsFiles::TlsFiles() {
  openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-keyout key.pem -out cert.pem");
}

std::string TlsFiles::write(std::string_view name, std::string_view text) const {
  std::string path = dir_ + "/" + std::string(name);
  write_file(path, text);
  return path;
}

void TlsFiles::openssl(std::string_view args) const {
  // The && keeps openssl from running in another folder when cd fails; args stay unquoted so the
  // shell splits them into words.
  std::string cmd = "cd '" + dir_ + "' && openssl " + std::string(args) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}

}  // namespace testkit
