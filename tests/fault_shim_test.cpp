// The fault library itself: what it cuts, and what it counts. A row of the
// fault tables passes for nothing if its fault misses the tool's calls, so
// the thresholds are checked against the tool's own sizes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "stream.h"

using namespace korvan_test;
namespace fs = std::filesystem;

// short-write cuts every write of a whole window, the largest the tool makes,
// and counts each cut.
TEST(FaultLibrary, ShortWriteCutsAWindow) {
  const TempDir dir;
  const FaultsMet met;
  Env env;
  inject(env, {.kind = "short-write", .path = ""}, dir.path(), met);
  // Loaded here, not preloaded: its write() is called by name, and the rest
  // of this process keeps the C library's.
  void* shim = dlopen(KORVAN_FAULT_SHIM, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(shim, nullptr) << dlerror();
  using Write = ssize_t (*)(int, const void*, size_t);
  const auto shim_write = reinterpret_cast<Write>(dlsym(shim, "write"));
  ASSERT_NE(shim_write, nullptr);
  const int fd = open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> bytes(static_cast<size_t>(korvan::window), 'a');
  const ssize_t n = shim_write(fd, bytes.data(), bytes.size());
  close(fd);
  dlclose(shim);
  EXPECT_GT(n, 4096) << "a write cut to a page or less";
  EXPECT_LT(n, korvan::window) << "a window's write let through whole";
  EXPECT_EQ(n % 2, 1) << "an even cut would leave each later write on a page boundary";
  EXPECT_EQ(met.kinds(), std::vector<std::string>{"short-write"});
}
