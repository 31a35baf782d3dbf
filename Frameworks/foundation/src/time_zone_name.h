#pragma once
// The name ("Europe/Berlin") of the zone the C library is in, for date
// libraries that want a name: TZ when it names a zone, else the zone file TZ
// names (":/etc/localtime", "/usr/share/zoneinfo/Europe/Berlin"), else
// /etc/localtime, each followed through its links into /usr/share/zoneinfo.
//
// ICU's own guess takes a TZ that names a file for a zone with one fixed
// offset, without summer time, and a name with a digit ("Etc/GMT-9") for a
// rule it cannot read, falling back to the system's zone; the name given here
// keeps the zone's rules.
//
// Empty when there is none: a rule such as "CET-1CEST", a zone file that is
// not below /usr/share/zoneinfo (a copy). Any thread; reads the environment
// and the file system at each call.
#include <string>

namespace time_zone {

std::string zone_name();

} // namespace time_zone
