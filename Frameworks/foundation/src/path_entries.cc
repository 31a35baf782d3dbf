#include "path_entries.h"
#include "glob.h"
#include "path.h"
#include "perrorf.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace path {
namespace {

int scandir_filter(dirent const* entry)
{
  return skip_meta_entries(entry) ? 1 : 0;
}

unsigned char type_from_mode(mode_t mode)
{
  if(S_ISLNK(mode))
    return DT_LNK;
  if(S_ISREG(mode))
    return DT_REG;
  if(S_ISDIR(mode))
    return DT_DIR;
  return DT_UNKNOWN;
}

} // namespace

entries::helper_t::~helper_t()
{
  for(size_t i = 0; i < total; ++i)
    std::free(list[i]);
  std::free(list);
}

bool skip_meta_entries(dirent const* entry)
{
  return std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
}

entries::entries(std::string const& folder, std::string const& glob)
{
  dirent** list = nullptr;
  int const count = ::scandir(folder.c_str(), &list, &scandir_filter, nullptr);
  if(count < 0)
  {
    perrorf("path::entries: scandir(\"%s\")", folder.c_str());
    return;
  }

  auto helper = std::make_shared<helper_t>();
  helper->list = list;
  helper->total = count;
  helper->kept = count;

  if(has_header_value(glob))
  {
    glob_t const matcher(glob, false, true);
    size_t kept = 0;
    for(size_t i = 0; i < helper->total; ++i)
    {
      if(matcher.does_match(join(folder, list[i]->d_name)))
        std::swap(list[kept++], list[i]);
    }
    helper->kept = kept;
  }

  for(size_t i = 0; i < helper->kept; ++i)
  {
    if(list[i]->d_type != DT_UNKNOWN)
      continue;
    std::string const entry_path = join(folder, list[i]->d_name);
    struct stat st;
    if(::lstat(entry_path.c_str(), &st) == 0)
      list[i]->d_type = type_from_mode(st.st_mode);
    else
      perrorf("path::entries: lstat(\"%s\")", entry_path.c_str());
  }
  _helper = std::move(helper);
}

} // namespace path
