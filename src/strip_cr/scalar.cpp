// The plain byte loop: the reference every other kernel is checked against.
#include "strip_cr.h"

std::size_t strip_cr_scalar(const char* in, std::size_t n, char* out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i] != '\r') out[kept++] = in[i];
  }
  return kept;
}
