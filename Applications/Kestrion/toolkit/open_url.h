#pragma once
// Links handed to the desktop. The URL goes to "xdg-open" as one element of
// an argument vector, never through a shell, so no character of it is ever
// read as a command. Which URLs may be opened at all is the caller's policy
// (the viewer's, for links in messages); this only opens what it is given.
// The desktop opener decides whether the browser comes to the front: "open
// behind" (the background preference, Command-click) cannot be asked of it
// and is ignored. Any thread.
#include <string>

namespace vez::toolkit {

// False when the opener could not be started.
bool open_url(std::string const& url);

} // namespace vez::toolkit
