// Certificate files for TLS tests, made by the openssl command.
#include "support/tls_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qora_test {

TlsFiles::TlsFiles() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qora-tls-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-keyout key.pem -out cert.pem");
}

TlsFiles::~TlsFiles() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TlsFiles::write(std::string_view name, std::string_view text) const {
  std::string path = dir_ + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path;
}

void TlsFiles::openssl(std::string_view args) const {
  std::string cmd = "cd '" + dir_ + "' && openssl " + std::string(args) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace qora_test
