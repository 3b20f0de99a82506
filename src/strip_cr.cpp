#include "strip_cr.h"

std::size_t strip_cr(const char* in, std::size_t n, char* out) {
  return strip_cr_scalar(in, n, out);
}
