#pragma once
// Paths of the checkout and the build folder for tests: their data files, the
// sources they read back and the helper programs built beside them. Found at
// run time (platform/build_paths.h) so that test sources compile the same in
// every checkout.
#include <platform/build_paths.h>

#include <string>

namespace ks::test {

inline std::string source_path(std::string const& relative) { return std::string(vez::build::source_root()) + "/" + relative; }
inline std::string build_path(std::string const& relative)  { return std::string(vez::build::build_root()) + "/" + relative; }

} // namespace ks::test

// The "tests/data" folder of the framework whose tests include this.
#ifdef KS_TEST_FRAMEWORK
#define KS_TEST_DATA (::ks::test::source_path("Frameworks/" KS_TEST_FRAMEWORK "/tests/data"))
#endif
