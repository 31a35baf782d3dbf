#pragma once
// One save that touches every kind of change crash-safe saving makes: a
// replaced file, a rewritten message whose attributes are kept and changed, a
// move, a deletion, a deletion of a file that does not exist, new files (one
// in folders that do not exist yet, one with tags), and attribute and tag
// changes of a file that is not rewritten. Shared by the crash tests and the
// helper program they run and kill.
#include <foundation/atomic_saving.h>

#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace crash_scenario {

inline void put(std::string const& path, std::string const& content)
{
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if(fd != -1)
  {
    if(::write(fd, content.data(), content.size()) != ssize_t(content.size()))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

inline void put_attr(std::string const& path, std::string const& name, std::string const& value)
{
  ::setxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0);
}

// The folder before the save.
inline void write_old_state(std::string const& folder)
{
  ::mkdir((folder + "Messages").c_str(), 0755);
  put(folder + "settings.plist", "{ version = 1; }");
  put(folder + "Messages/1.eml", "Subject: one\n\nold body\n");
  put_attr(folder + "Messages/1.eml", "com.kestrion.flags", "seen");
  put_attr(folder + "Messages/1.eml", "com.kestrion.keep", "kept");
  put(folder + "Messages/2.eml", "Subject: two\n\nmoved body\n");
  put(folder + "Messages/3.eml", "Subject: three\n\ndeleted body\n");
  put(folder + "notes.txt", "notes");
}

// The save, as the objects of the program would fill it.
inline void fill(atomic_saving::atomic_saving_t& saving)
{
  saving.set_file("settings.plist", std::string("{ version = 2; }"));
  saving.set_file("Messages/1.eml", std::string("Subject: one\n\nnew body\n"));
  saving.set_attr("Messages/1.eml", "com.kestrion.flags", "seen,answered");
  saving.move_file("Messages/2.eml", saving.folder() + "Archive");
  saving.set_file("Messages/3.eml", std::string());
  saving.set_file("ghost.txt", std::string());
  saving.set_file("Messages/4.eml", std::string("Subject: four\n\nnew message\n"));
  saving.set_tags("Messages/4.eml", { "Red" });
  saving.set_file("deep/a/b/new.txt", std::string("new in new folders"));
  saving.set_attr("notes.txt", "com.kestrion.color", "blue");
  saving.set_tags("notes.txt", { "Blue", "Work" });
}

// A save of many new messages, the kind the store makes while it fetches
// mail: new files in a folder that exists and in one that does not, one of
// them with an attribute, beside a replaced and a deleted file. The tests
// let a batch hold only three files, so that the commit syncs them in groups.
inline void write_many_old_state(std::string const& folder)
{
  ::mkdir((folder + "Messages").c_str(), 0755);
  ::mkdir((folder + "Messages/INBOX").c_str(), 0755);
  put(folder + "Messages/INBOX/0.eml", "Subject: 0\n\nold\n");
  ::mkdir((folder + "Headers").c_str(), 0755);
  put(folder + "Headers/subject.plist", "{ size = 4; }");
  put(folder + "Headers/gone.plist", "{ }");
}

inline void fill_many(atomic_saving::atomic_saving_t& saving)
{
  for(int i = 1; i <= 5; ++i)
  {
    saving.set_file("Messages/INBOX/" + std::to_string(i) + ".eml", "Subject: " + std::to_string(i) + "\n\nnew\n");
    saving.set_file("Messages/Sent/" + std::to_string(i) + ".eml", "Subject: sent " + std::to_string(i) + "\n\nnew\n");
  }
  saving.set_attr("Messages/INBOX/2.eml", "com.kestrion.uid", "2");
  saving.set_file("Headers/subject.plist", std::string("{ size = 8; }"));
  saving.set_file("Headers/gone.plist", std::string());
}

// A message filed in another folder and rewritten by the same save (an
// edited message moved at once): its copy at the new place gets the new
// content, while the file it was moved from stays the old one until the
// point of no return.
inline void write_moved_old_state(std::string const& folder)
{
  ::mkdir((folder + "Messages").c_str(), 0755);
  put(folder + "Messages/2.eml", "Subject: two\n\nold body\n");
  put_attr(folder + "Messages/2.eml", "com.kestrion.flags", "seen");
}

inline void fill_moved(atomic_saving::atomic_saving_t& saving)
{
  saving.move_file("Messages/2.eml", saving.folder() + "Archive");
  saving.set_file("Archive/2.eml", std::string("Subject: two\n\nedited body\n"));
}

// What a folder holds: every entry (relative path) with its kind, content
// and (unless left out) user attributes. The lock file is left out.
using snapshot_t = std::map<std::string, std::string>;

inline std::string attributes_text(std::string const& path)
{
  std::string names(4096, '\0');
  ssize_t const size = ::listxattr(path.c_str(), names.data(), names.size());
  std::map<std::string, std::string> attributes;
  for(ssize_t pos = 0; size > 0 && pos < size; )
  {
    std::string const name(names.data() + pos);
    pos += name.size() + 1;
    if(name.rfind("user.", 0) != 0)
      continue;
    std::string value(4096, '\0');
    ssize_t const got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    attributes[name] = got > 0 ? value.substr(0, got) : std::string();
  }
  std::string text;
  for(auto const& [name, value] : attributes)
    text += " [" + name + "=" + value + "]";
  return text;
}

inline void add_entries(std::string const& root, std::string const& relative, snapshot_t& out, bool with_attributes, int depth = 0)
{
  if(depth > 16)
    return;
  DIR* dir = ::opendir((root + relative).c_str());
  if(!dir)
    return;
  while(dirent* entry = ::readdir(dir))
  {
    std::string const name = entry->d_name;
    if(name == "." || name == ".." || (relative.empty() && name == ".database_lock"))
      continue;
    std::string const path = relative + name;
    struct stat st;
    if(::lstat((root + path).c_str(), &st) != 0)
      continue;
    if(S_ISDIR(st.st_mode))
    {
      out[path + "/"] = "folder";
      add_entries(root, path + "/", out, with_attributes, depth + 1);
    }
    else
    {
      std::string content;
      int const fd = ::open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      for(ssize_t len; fd != -1 && (len = ::read(fd, buffer, sizeof(buffer))) > 0; )
        content.append(buffer, len);
      if(fd != -1)
        ::close(fd);
      out[path] = "'" + content + "'" + (with_attributes ? attributes_text(root + path) : std::string());
    }
  }
  ::closedir(dir);
}

inline snapshot_t snapshot(std::string const& folder, bool with_attributes = true)
{
  snapshot_t result;
  add_entries(folder, "", result, with_attributes);
  return result;
}

} // namespace crash_scenario
