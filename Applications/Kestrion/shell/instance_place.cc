#include "instance_place.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ks::shell::instance {

namespace {

// The support folder as the store will open it: its links resolved, so two
// names of one folder give one place. Of a folder not made yet (a first
// start) the part that exists is resolved and the rest kept, so the start
// after it, which finds the folder made, names the same place.
std::string resolved_support(std::string const& support)
{
  std::string folder = support;
  while(folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  std::string rest;
  for(;;) {
    char buffer[PATH_MAX];
    if(::realpath(folder.c_str(), buffer))
      return buffer + rest;
    std::string::size_type const slash = folder.rfind('/');
    if(slash == std::string::npos || slash == 0)
      return folder + rest;
    rest = folder.substr(slash) + rest;
    folder.erase(slash);
  }
}

std::string place_key(std::string const& support)
{
  std::string const resolved = resolved_support(support);
  QByteArray const digest = QCryptographicHash::hash(QByteArray(resolved.data(), qsizetype(resolved.size())), QCryptographicHash::Sha256);
  return digest.toHex().left(16).toStdString();
}

std::string absolute_env(char const* name)
{
  char const* value = std::getenv(name);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

// Makes our fallback folder when it is missing; what is there already, or
// why there is none, is judged by is_private_folder.
void make_fallback(std::string const& folder)
{
  ::mkdir(folder.c_str(), 0700);
}

} // namespace

std::vector<std::string> candidate_folders()
{
  std::vector<std::string> folders;
  if(std::string const runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty())
    folders.push_back(runtime);
  std::string const own = "kestrion-" + std::to_string(::getuid());
  for(std::string base : { absolute_env("TMPDIR"), std::string("/tmp") }) {
    while(base.size() > 1 && base.back() == '/')
      base.pop_back();
    if(base.empty())
      continue;
    std::string const folder = (base == "/" ? "" : base) + "/" + own;
    if(folders.empty() || folders.back() != folder)
      folders.push_back(folder);
  }
  return folders;
}

bool is_private_folder(std::string const& folder, std::string& why)
{
  struct stat info;
  if(::lstat(folder.c_str(), &info) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if(!S_ISDIR(info.st_mode))
    why = S_ISLNK(info.st_mode) ? "it is a link" : "it is no folder";
  else if(info.st_uid != ::getuid())
    why = "another user owns it";
  else if(info.st_mode & (S_IRWXG | S_IRWXO))
    why = "others may enter it";
  else
    return true;
  return false;
}

std::optional<place_t> find_place(std::string const& support_folder)
{
  std::string const name = "kestrion-" + place_key(support_folder);
  std::string passed;
  for(std::string const& folder : candidate_folders()) {
    std::string why;
    if(folder != absolute_env("XDG_RUNTIME_DIR"))
      make_fallback(folder);
    place_t place{ folder, folder + "/" + name + ".socket", folder + "/" + name + ".lock" };
    if(!is_private_folder(folder, why))
      passed += "; " + folder + ": " + why;
    else if(place.socket_path.size() >= sizeof(sockaddr_un::sun_path))
      passed += "; " + folder + ": its path is too long for a local socket";
    else
      return place;
  }
  std::fprintf(stderr, "Warning: No private folder holds the socket by which a later start finds this Kestrion (%s); such a start waits for the store instead.\n",
    passed.empty() ? "no candidate" : passed.substr(2).c_str());
  return std::nullopt;
}

} // namespace ks::shell::instance
