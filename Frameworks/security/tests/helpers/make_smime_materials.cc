// Makes the S/MIME tests' materials and keys once for a CTest run, in
// "materials" and "identities" of the folder named on the command line
// (emptied first); each test process then copies them.
#include "../smime_identities.h"
#include "../smime_materials.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

bool empty_folder(std::string const& folder)
{
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if(!std::filesystem::create_directories(folder, error))
  {
    std::fprintf(stderr, "Error: cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  if(argc != 2)
  {
    std::fprintf(stderr, "Error: usage: make_smime_materials FOLDER\n");
    return 2;
  }
  std::string const folder = argv[1];
  smime_test::materials_t materials;
  materials.folder = folder + "/materials";
  materials.content = smime_test::signed_content;
  ks::test::smime_identities_t identities;
  identities.folder = folder + "/identities";
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if(!empty_folder(materials.folder) || !empty_folder(identities.folder))
    return 1;
  if(!smime_test::make_materials(materials))
  {
    std::fprintf(stderr, "Error: openssl could not make the S/MIME test materials in %s\n", materials.folder.c_str());
    return 1;
  }
  if(!ks::test::make_smime_identities(identities))
  {
    std::fprintf(stderr, "Error: openssl could not make the S/MIME test keys in %s\n", identities.folder.c_str());
    return 1;
  }
  return 0;
}
