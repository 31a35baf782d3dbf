// Starts a command that outlives this program, then quits at once: the
// runner must leave its child running. argv[1]: the file the command writes
// once this program is gone.
#include <bundles/command_runner.h>
#include <foundation/no_header_value.h>

#include <cstdio>

int main(int argc, char** argv)
{
  if(argc != 2)
    return 2;
  bundle_command_t command;
  command.name = "Outliving";
  command.command = "#!/bin/sh\nwhile kill -0 $KS_PARENT 2>/dev/null; do sleep 0.05; done\necho outlived > \"$KS_MARKER\"\n";
  command.output = output::discard;
  auto runner = command::runner_t::create(command, { { "KS_MARKER", argv[1] }, { "KS_PARENT", std::to_string(getpid()) } },
    no_header_value, std::make_shared<command::delegate_t>());
  if(!runner->launch(false))
    return 1;
  std::puts("launched");
  return 0;
}
