// The harness's old name, kept only for large_test.cpp until it includes
// harness.h; then this file goes.
#pragma once

#include "harness.h"
