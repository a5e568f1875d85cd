// SPDX-License-Identifier: MIT
// korvane::expected, the one way functions here return a value or why there is none.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace korvane {
using std::expected;
using std::unexpected;
} // namespace korvane
#else
// clang-14 (the fuzz build) cannot use libstdc++ 12's <expected>: it hides it behind C++20 concepts
// clang-14 lacks. TartanLlama's expected has the same interface for everything used here; only that
// build takes it.
#include <tl/expected.hpp>
namespace korvane {
using tl::expected;
using tl::unexpected;
} // namespace korvane
#endif
