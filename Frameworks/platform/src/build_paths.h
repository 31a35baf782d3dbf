#pragma once
// Where this program was built from: the source checkout, the build folder and
// the commit count at configure time, and the version it carries. The program uses them to find shipped
// resources when it runs from the build tree; tests use them to find their data.
// Defined in one generated source, so moving the checkout recompiles one file.

namespace vez::build {

char const* source_root();
char const* build_root();
char const* revision(); // the build number: commits above a base (see KsFramework.cmake)
char const* version();  // the project's version number ("0.1")

} // namespace vez::build
