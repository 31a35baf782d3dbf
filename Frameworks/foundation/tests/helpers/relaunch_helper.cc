// Started by the application-record tests. With KS_HELPER_MODE=report it
// prints what the record answers, one line each; with KS_HELPER_MODE=temp it
// prints its temporary folder, leaving a file named by KS_HELPER_TEMP_FILE
// in it when that is set, and exits. Otherwise it writes
// "<marker>.first", relaunches itself through KS_RELAUNCH_SHELL with the
// argument text KS_RELAUNCH_ARGUMENTS and waits to be ended; the relaunched
// process (recognised by the first marker) writes "<marker>" with its
// arguments, one per line, and exits.
#include <foundation/application.h>
#include <foundation/path.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

int main(int argc, char** argv)
{
  vez::application_t app(argc, argv);

  char const* const mode = std::getenv("KS_HELPER_MODE");
  if(mode && std::strcmp(mode, "report") == 0)
  {
    std::printf("%s\n%s\n%s\n%s\n", vez::application_t::name().c_str(), vez::application_t::path(".").c_str(),
      vez::application_t::resources("probe.txt").c_str(), vez::application_t::support("abort.log").c_str());
    return 0;
  }
  if(mode && std::strcmp(mode, "temp") == 0)
  {
    char const* const file = std::getenv("KS_HELPER_TEMP_FILE");
    std::string const folder = file ? path::parent(path::temp(file)) + "/" : path::temp();
    std::printf("%s\n", folder.c_str());
    return 0;
  }

  char const* const marker = std::getenv("KS_RELAUNCH_MARKER");
  char const* const shell = std::getenv("KS_RELAUNCH_SHELL");
  if(!marker || !shell)
    return 2;

  std::string const first_marker = std::string(marker) + ".first";
  if(::access(first_marker.c_str(), F_OK) == 0)
  {
    std::string const temporary = std::string(marker) + ".tmp";
    {
      std::ofstream file(temporary);
      for(int i = 0; i < argc; ++i)
        file << argv[i] << '\n';
    }
    // Renamed into place so the test never reads half a file.
    return std::rename(temporary.c_str(), marker) == 0 ? 0 : 4;
  }

  std::ofstream(first_marker) << ::getpid() << '\n';
  char const* const arguments = std::getenv("KS_RELAUNCH_ARGUMENTS");
  vez::application_t::relaunch(arguments ? arguments : "", shell);

  // The relaunch script ends this process; waiting longer means it failed.
  for(int i = 0; i < 30; ++i)
    ::sleep(1);
  return 3;
}
