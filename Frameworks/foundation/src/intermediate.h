#pragma once
// Writing a file so that its destination is replaced in one step once the
// writing is done (or in place, where the caller asks for that). Use: construct,
// open once, write through the descriptor, close once (closing commits).
//
// A successful close means the new content is on the disk, power loss
// included: the written file is synced before it takes the destination's
// place (or, written in place, before close returns), and the destination's
// folder (with every folder created for it) is synced after.
#include <cstdint>
#include <memory>
#include <string>

#include <fcntl.h>

namespace path {

enum class atomic_t : int {
  always_replace       = 0, // replace through a replacement folder on the same volume
  replace_off_internal = 1, // as always_replace, but in place on an internal volume
  replace_off_local    = 2, // as always_replace, but in place on a local volume
  in_place             = 3, // write the destination itself
  temporary_rename     = 4, // temporary file, then exchange or rename
};

class intermediate_t {
public:
  struct strategy_t {
    virtual ~strategy_t() = default;
    // The path to open; null (with a message in error when given) on failure.
    virtual char const* setup(std::string* error) = 0;
    virtual bool commit(std::string* error) = 0;
    // Called when the object goes away without a successful commit.
    virtual void discard() { }
    // Whether the written file takes the destination's place at commit.
    virtual bool replaces_destination() const { return true; }
  };

  // Values above temporary_rename behave as in_place. A symbolic link at the
  // destination is followed: the file it points to is replaced.
  intermediate_t(std::string const& destination, atomic_t choice, uint16_t mode);
  ~intermediate_t();
  intermediate_t(intermediate_t const&) = delete;
  intermediate_t& operator=(intermediate_t const&) = delete;

  int open(std::string* error = nullptr, int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  bool close(std::string* error = nullptr);

private:
  std::unique_ptr<strategy_t> _strategy;
  std::string _destination;
  std::string _opened; // the file the descriptor writes
  int _fd = -1;
  uint16_t _mode;
  bool _committed = false;
};

// A temporary file next to the destination or in the per-user temporary
// folder, swapped with or renamed onto the destination.
class atomic_strategy_t : public intermediate_t::strategy_t {
public:
  explicit atomic_strategy_t(std::string const& destination);
  char const* setup(std::string* error) override;
  bool commit(std::string* error) override;
  void discard() override;
  bool replaces_destination() const override { return _temporary != _destination; }

private:
  bool carry_metadata();

  std::string _destination;
  std::string _temporary;
  bool _temporary_is_ours = false; // made in the temporary folder for this write
  bool _opened = false;
};

// A private replacement folder beside the destination; the finished file
// takes the old one's permissions and attributes and is renamed onto it.
class filemanager_strategy_t : public intermediate_t::strategy_t {
public:
  explicit filemanager_strategy_t(std::string const& destination);
  ~filemanager_strategy_t() override;
  char const* setup(std::string* error) override;
  bool commit(std::string* error) override;

private:
  std::string _destination;
  std::string _folder;
  std::string _temporary;
};

// The destination itself; a failure part-way leaves it partly written.
class non_atomic_strategy_t : public intermediate_t::strategy_t {
public:
  explicit non_atomic_strategy_t(std::string const& destination);
  char const* setup(std::string* error) override;
  bool commit(std::string* error) override;
  bool replaces_destination() const override { return false; }

private:
  std::string _destination;
};

} // namespace path
