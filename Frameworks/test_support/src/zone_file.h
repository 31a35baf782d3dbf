#pragma once
// A zone file of the test's own that TZ names (":path") for the life of the
// object, standing for /etc/localtime: replace() puts another zone's data in
// its place with a rename, as a change of the system's zone does, and waits
// until the zone watch has told its observers. The object observes the zone
// meanwhile, as the application's windows do, so the watch runs.
//
// The folder is /tmp/ks-zone- and ten letters: ICU reads a TZ with a digit
// as a rule, not a file, and falls back to the system's zone.
//
// Zones are files below /usr/share/zoneinfo ("Etc/GMT-9"); available() is
// false when the first one cannot be read (the test then skips). Main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ks::test {

class tz_pin_t;

class zone_file_t {
public:
  explicit zone_file_t(std::string const& zone);
  ~zone_file_t();
  zone_file_t(zone_file_t const&) = delete;
  zone_file_t& operator=(zone_file_t const&) = delete;

  bool available() const { return _available; }
  std::string const& path() const { return _path; }

  // True once the watch reported the new zone, within `limit`. The watch's
  // batching delay runs on vez::clock: with a pinned clock, `tick` moves it
  // on at each turn of the main loop.
  bool replace(std::string const& zone, std::function<void()> const& tick = {},
    std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
  std::string _folder;
  std::string _path;
  bool _available = false;
  std::unique_ptr<tz_pin_t> _pin;
  uint64_t _token = 0;
  int _heard = 0;
};

} // namespace ks::test
