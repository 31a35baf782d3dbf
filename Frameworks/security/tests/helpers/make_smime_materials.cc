// Makes the S/MIME tests' materials once for a CTest run, in the folder named
// on the command line (emptied first); each test process then copies them.
#include "../smime_materials.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv)
{
  if(argc != 2)
  {
    std::fprintf(stderr, "Error: usage: make_smime_materials FOLDER\n");
    return 2;
  }
  smime_test::materials_t m;
  m.folder = argv[1];
  m.content = smime_test::signed_content;
  std::error_code error;
  std::filesystem::remove_all(m.folder, error);
  if(!std::filesystem::create_directories(m.folder, error))
  {
    std::fprintf(stderr, "Error: cannot create %s: %s\n", m.folder.c_str(), error.message().c_str());
    return 1;
  }
  if(!smime_test::make_materials(m))
  {
    std::fprintf(stderr, "Error: openssl could not make the S/MIME test materials in %s\n", m.folder.c_str());
    return 1;
  }
  return 0;
}
