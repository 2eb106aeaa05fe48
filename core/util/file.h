// Whole-file reads and writes with errors in one form ("No such file or directory (os error
// 2)"), for the few files the gateway keeps: its configuration, its key file, TLS material.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace util {

// The operating system's text for `err` followed by its number, e.g. "Is a directory (os error 21)".
Error os_error(int err);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `data` whole. The file is left readable and writable
// by its owner only (mode 0600), also when it existed before with a wider mode: these files
// hold credentials.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace util
