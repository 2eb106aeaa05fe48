// The machine line every benchmark prints beside its figures.
#pragma once

#include <fstream>
#include <string>
#include <thread>

namespace bench {

// CPU model from /proc/cpuinfo and the hardware thread count.
inline std::string machine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::string model = "unknown";
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " threads";
}

}  // namespace bench
