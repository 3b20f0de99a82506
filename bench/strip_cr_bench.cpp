// Throughput of every filter kernel beside memcpy of the same bytes, in one run.
// Sizes as the tool meets them: it filters its input 2 MiB at a time, so a
// small file is one call in cache (64 KiB), a file of a chunk one call of 2
// MiB, and a large file many 2 MiB calls whose output goes on through memory
// (64 MiB). Inputs: typical CRLF text, no CR at all, every other byte a CR,
// random bytes.
//
// Then the work of one window of korvan-in-place (src/stream.h: 256 KiB, in
// cache) for each kernel: the byte filter, the one-byte text search, the UTF-16
// and UTF-32 filters and searches, each alone and as a window pairs them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "classify.h"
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

// The window of src/stream.h.
const std::size_t window = std::size_t{256} << 10;

// crlf_text as UTF-16 or UTF-32 in the given byte order: each byte a unit, and
// every eighth printable one a CJK ideograph instead, so units are not all
// ASCII.
std::string units_text(std::size_t n, std::size_t width, bool big_endian) {
  const std::string text = crlf_text(n / width + 1);
  std::string s;
  s.reserve(n + width);
  std::size_t printable = 0;
  for (const char c : text) {
    std::uint32_t u = static_cast<unsigned char>(c);
    if (u >= ' ' && ++printable % 8 == 0) u = 0x4E00 + u;
    for (std::size_t b = 0; b < width; ++b) {
      s += static_cast<char>(u >> (8 * (big_endian ? width - 1 - b : b)));
    }
  }
  s.resize(n - n % width);
  return s;
}

// One window's work with a kernel: what it returns is kept from the optimiser.
using Work = std::size_t (*)(const strip_cr_kernel&, const char*, std::size_t, char*);

struct WindowCase {
  const char* name;
  std::size_t width;  // of the text's units: 1, 2 or 4
  bool big_endian;
  Work work;
};

const WindowCase window_cases[] = {
    {"strip_cr:crlf_text", 1, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char* out) {
       return k.run(in, n, out);
     }},
    {"find_binary_byte:crlf_text", 1, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char*) {
       return k.find_binary_byte(in, n);
     }},
    {"find_binary_byte+strip_cr:crlf_text", 1, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char* out) {
       return k.find_binary_byte(in, n) + k.run(in, n, out);
     }},
    {"strip_cr16:utf16le_crlf", 2, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char* out) {
       return k.strip_cr16(in, n, out, false);
     }},
    {"find_special16:utf16le_crlf", 2, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char*) {
       return k.find_special16(in, n, false);
     }},
    {"find_special16+strip_cr16:utf16le_crlf", 2, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char* out) {
       return k.find_special16(in, n, false) + k.strip_cr16(in, n, out, false);
     }},
    {"find_special16+strip_cr16:utf16be_crlf", 2, true,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char* out) {
       return k.find_special16(in, n, true) + k.strip_cr16(in, n, out, true);
     }},
    {"strip_cr32:utf32le_crlf", 4, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char* out) {
       return k.strip_cr32(in, n, out, false);
     }},
    {"find_special32:utf32le_crlf", 4, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char*) {
       return k.find_special32(in, n, false);
     }},
    {"find_special32+strip_cr32:utf32le_crlf", 4, false,
     [](const strip_cr_kernel& k, const char* in, std::size_t n, char* out) {
       return k.find_special32(in, n, false) + k.strip_cr32(in, n, out, false);
     }},
};

// The memcpy column of the window's rows, for kernel_table.sh's ratios.
std::size_t copy_window(const strip_cr_kernel&, const char* in, std::size_t n, char* out) {
  return copy(in, n, out);
}

void run_window(benchmark::State& state, Work work, const strip_cr_kernel* kernel,
                const std::string* bytes) {
  const std::size_t n = bytes->size();
  Block in(n);
  Block out(n + strip_cr_slack);
  std::memcpy(in.data, bytes->data(), n);
  std::memset(out.data, 0, n + strip_cr_slack);
  for (auto _ : state) {
    benchmark::DoNotOptimize(work(*kernel, in.data, n, out.data));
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
  std::vector<std::string> texts;
  texts.reserve(std::size(window_cases));
  for (const WindowCase& c : window_cases) {
    const std::string* in = &texts.emplace_back(
        c.width == 1 ? crlf_text(window) : units_text(window, c.width, c.big_endian));
    const std::string suffix = std::string("/") + c.name + "/256KiB";
    benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), run_window, copy_window,
                                 &strip_cr_kernels()[0], in);
    for (const strip_cr_kernel& k : strip_cr_kernels()) {
      if (!k.supported()) continue;
      benchmark::RegisterBenchmark((k.name + suffix).c_str(), run_window, c.work, &k, in);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
