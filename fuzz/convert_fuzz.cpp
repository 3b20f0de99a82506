// Drives the whole conversion run on files in a temporary folder: the output
// must hold exactly the input less its CRs. An odd first byte converts the
// file in place instead of into a second file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "convert.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own under TMPDIR. libFuzzer ends the process without running
// exit handlers, so the caller removes it (.ci/steps/30-fuzz.sh sets TMPDIR).
const fs::path& folder() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "korvan-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

void put(const fs::path& file, const std::string& bytes) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f.good()) std::abort();
}

std::string get(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input is refused with a message; that path is tested end to end.
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string want;
  for (const char c : input) {
    if (c != '\r') want += c;
  }
  const fs::path in = folder() / "in";
  const fs::path out = (data[0] & 1) != 0 ? in : folder() / "out";
  put(in, input);
  if (convert_file(in.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "conversion of %zu bytes failed\n", size);
    std::abort();
  }
  if (get(out) != want) {
    std::fprintf(stderr, "wrong output for %zu bytes\n", size);
    std::abort();
  }
  return 0;
}
