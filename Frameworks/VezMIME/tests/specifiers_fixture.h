#pragma once
// A registry loaded from specifier texts written into a private folder, so
// each test states the file it needs next to what it expects.
#include <VezMIME/field_parser_registry.h>

#include <foundation/path_file_ops.h>
#include <test_support/temp_home.h>

#include <memory>
#include <string>

namespace ks::test {

// The registry of the shipped specifiers alone, loaded once for the process.
inline field_parsers_init& shipped_registry()
{
  static field_parsers_init* registry = [] {
    auto* result = new field_parsers_init;
    result->init(field_parsers_init::default_file(), "/nonexistent/specifiers.plist");
    return result;
  }();
  return *registry;
}

class specifiers_fixture_t {
public:
  specifiers_fixture_t() : _folder(make_temp_dir("ks-specifiers")) { }
  ~specifiers_fixture_t() { remove_tree(_folder); }

  // Writes the shipped and (when not empty) the user file and loads them into
  // a new registry.
  field_parsers_init& load(std::string const& shipped, std::string const& user = "",
                           field_parsers_init::user_default_reader_t reader = nullptr)
  {
    std::string const shipped_file = write("shipped.plist", shipped);
    std::string const user_file = user.empty() ? _folder + "/missing.plist" : write("user.plist", user);
    _registry = std::make_unique<field_parsers_init>();
    if(reader)
      _registry->set_user_default_reader(std::move(reader));
    _registry->init(shipped_file, user_file);
    return *_registry;
  }

  std::string write(std::string const& name, std::string const& content)
  {
    std::string const file = _folder + "/" + name;
    path::set_content(file, content);
    return file;
  }

  std::string const& folder() const { return _folder; }

private:
  std::string _folder;
  std::unique_ptr<field_parsers_init> _registry;
};

} // namespace ks::test
