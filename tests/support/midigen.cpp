// kivora_midigen: writes the project's own MIDI files. "examples DIR" writes the shipped examples.
#include <cstdio>
#include <cstring>
#include <string>

#include "support/examples.h"

namespace {

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "examples") == 0) {
    for (const ExampleFile& example : exampleFiles()) {
      std::string path = std::string(argv[2]) + "/" + example.name;
      if (!writeFile(path, example.bytes)) {
        std::perror(path.c_str());
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "usage: kivora_midigen examples DIR\n");
  return 2;
}
