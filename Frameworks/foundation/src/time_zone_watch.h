#pragma once
// Telling interested code that the system's time zone changed, so that what
// depends on local calendar days (queries such as "received today") can be
// evaluated again.
//
// The zone comes from TZ when it is set, else from /etc/localtime. A process
// cannot observe another process setting its TZ, so the watch covers the
// files: /etc/localtime (replaced when the user picks another zone) and the
// file TZ names, when it names one (":/path", "/path", or a zone name below
// /usr/share/zoneinfo, which a tzdata update may rewrite). A file that is a
// link is watched twice: the file it points at, and the link's own folder,
// where pointing it at another zone shows (other changes there are ignored).
// On a change the C library's zone is read again (tzset) before observers
// hear of it.
//
// Observers are called on the main queue. Code of this process that sets TZ
// itself calls did_change() afterwards. Main thread only, but for generation().
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace time_zone {

using observer_t = std::function<void()>;

// Returns a token for remove_observer; the first observer starts the watch.
uint64_t add_observer(observer_t observer);
// The last observer going ends the watch. Unknown tokens are ignored.
void remove_observer(uint64_t token);

// Reads the zone again and calls every observer now.
void did_change();

// Grows by one at every did_change(), after the zone was read again. Objects
// made for the zone (ICU's formatters and calendars keep the zone they were
// given) remember it and are made again when it moved: TZ's text alone does
// not tell, being the same before and after /etc/localtime was replaced.
// Any thread.
uint64_t generation();

// The files watched for the current TZ.
std::vector<std::string> zone_files();

} // namespace time_zone
