// Throughput of every filter kernel beside memcpy of the same bytes, in one run.
// Sizes as the tool meets them: it filters its input 2 MiB at a time, so a
// small file is one call in cache (64 KiB), a file of a chunk one call of 2
// MiB, and a large file many 2 MiB calls whose output goes on through memory
// (64 MiB). Inputs: typical CRLF text, no CR at all, every other byte a CR,
// random bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "strip_cr.h"

namespace {

// Lines of 0 to 120 printable bytes, each ended by CR LF.
std::string crlf_text(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> length(0, 120);
  std::uniform_int_distribution<int> printable(' ', '~');
  std::string s;
  s.reserve(n + 128);
  while (s.size() < n) {
    for (int i = length(rng); i > 0; --i) s += static_cast<char>(printable(rng));
    s += "\r\n";
  }
  s.resize(n);
  return s;
}

// The same kind of text, lines ended by LF alone.
std::string lf_text(std::size_t n) {
  std::string s = crlf_text(n + n / 16);
  std::string t;
  t.reserve(s.size());
  for (const char c : s) {
    if (c != '\r') t += c;
  }
  t.resize(n);
  return t;
}

std::string alternating(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; i += 2) s[i] = '\r';
  return s;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

struct Input {
  const char* name;
  std::string (*make)(std::size_t);
};

const Input inputs[] = {
    {"crlf_text", crlf_text},
    {"no_cr", lf_text},
    {"every_other_cr", alternating},
    {"random", random_bytes},
};

struct Size {
  const char* name;
  std::size_t bytes;
};

const Size sizes[] = {{"64KiB", std::size_t{64} << 10},
                      {"2MiB", std::size_t{2} << 20},
                      {"64MiB", std::size_t{64} << 20}};

// The run's chunk (src/convert.cpp): no call gets more.
const std::size_t chunk = std::size_t{2} << 20;

using Kernel = std::size_t (*)(const char*, std::size_t, char*);

std::size_t copy(const char* in, std::size_t n, char* out) {
  std::memcpy(out, in, n);
  return n;
}

// A page-aligned copy of bytes, as the tool's blocks are page-aligned.
struct Block {
  explicit Block(std::size_t n)
      : data(static_cast<char*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {}
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* data;
};

void run(benchmark::State& state, Kernel kernel, const std::string* bytes) {
  const std::size_t n = bytes->size();
  Block in(n);
  Block out(n + strip_cr_slack);
  std::memcpy(in.data, bytes->data(), n);
  std::memset(out.data, 0, n + strip_cr_slack);
  for (auto _ : state) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; i += chunk) {
      kept += kernel(in.data + i, std::min(chunk, n - i), out.data + kept);
    }
    benchmark::DoNotOptimize(kept);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

int main(int argc, char** argv) {
  // Inputs live for the whole run; each benchmark borrows one.
  std::vector<std::string> data;
  data.reserve(std::size(sizes) * std::size(inputs));
  for (const Size& size : sizes) {
    for (const Input& input : inputs) {
      const std::string* in = &data.emplace_back(input.make(size.bytes));
      const std::string suffix = std::string("/") + input.name + "/" + size.name;
      benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), run, copy, in);
      for (const strip_cr_kernel& k : strip_cr_kernels()) {
        if (!k.supported()) continue;
        benchmark::RegisterBenchmark((k.name + suffix).c_str(), run, k.run, in);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
