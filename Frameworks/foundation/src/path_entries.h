#pragma once
// The entries of one folder, in the order the system lists them (not sorted),
// without "." and "..", optionally kept to the names a glob matches. Iterating
// yields dirent pointers whose d_name and d_type are filled (d_type found with
// lstat where the file system does not give it). Copies share one listing.
#include <foundation/no_header_value.h>

#include <cstddef>
#include <memory>
#include <string>

#include <dirent.h>

namespace path {

class entries {
public:
  struct helper_t {
    helper_t() = default;
    ~helper_t();
    helper_t(helper_t const&) = delete;
    helper_t& operator=(helper_t const&) = delete;

    dirent** list = nullptr; // every entry; the kept ones first
    size_t kept = 0;
    size_t total = 0;
  };

  class iterator {
  public:
    explicit iterator(dirent* const* at) : _at(at) { }
    dirent* operator*() const { return *_at; }
    iterator& operator++() { ++_at; return *this; }
    bool operator==(iterator const& other) const { return _at == other._at; }
    bool operator!=(iterator const& other) const { return _at != other._at; }

  private:
    dirent* const* _at;
  };

  // A failed listing prints a line and yields nothing. The glob is matched
  // against the joined path of folder and name; wildcards skip dot names and
  // case matters.
  explicit entries(std::string const& folder, std::string const& glob = no_header_value);

  iterator begin() const { return iterator(_helper ? _helper->list : nullptr); }
  iterator end() const { return iterator(_helper ? _helper->list + _helper->kept : nullptr); }
  size_t size() const { return _helper ? _helper->kept : 0; }
  bool empty() const { return size() == 0; }

private:
  std::shared_ptr<helper_t> _helper;
};

// The listing's filter: everything except "." and "..", hidden names included.
bool skip_meta_entries(dirent const* entry);

} // namespace path
