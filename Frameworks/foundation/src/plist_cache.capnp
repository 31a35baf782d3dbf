@0xd17bf79fd277ff5f;
# The file of the property-list cache: what is at each absolute path the
# cache was asked about, and what tells whether it changed since.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("plist::cache_file");

struct Cache {
  version @0 :UInt32 = 2;
  entries @1 :List(Entry);
}

struct Entry {
  path @0 :Text;
  union {
    file @1 :File;
    directory @2 :Directory;
    link @3 :Text;
    missing @4 :Void;
  }
}

struct File {
  modified @0 :Int64;   # seconds since 1970-01-01 UTC
  items @1 :List(Item);
}

struct Directory {
  eventId @0 :UInt64;
  entries @1 :List(Text);
  glob @2 :Text;
}

# One entry of a file's content: a string value as text, any other value in
# the binary property-list form.
struct Item {
  key @0 :Text;
  text @1 :Text;
  plist @2 :Data;
}
