#pragma once
// MIME types and file-name extensions, both ways. Three tables are asked in
// turn, the first that knows wins:
//   1. our own table of the types mail carries most (so that the answers do
//      not change with what the system has installed),
//   2. /etc/mime.types (Debian's media-types),
//   3. shared-mime-info: "mime/globs2" and "mime/aliases" below
//      $XDG_DATA_HOME and each folder of $XDG_DATA_DIRS.
// The tables are read once per process. Types and extensions are compared
// without regard to ASCII case.
#include <string>
#include <utility>

namespace mime {

// The usual extension of a MIME type, without the full stop ("pdf" for
// "application/pdf"); empty when no table knows the type.
std::string extension_for_mime_type(std::string const& type);

// The MIME type the extension of a name stands for; empty when no table
// knows it. Nothing is read from disk.
std::string mime_type_for_extension(std::string const& name);

// The MIME type of a file: by its extension; for an extension no table
// knows, "text/plain" when the file holds complete, valid UTF-8 and is not
// empty, else "application/octet-stream" (also when it cannot be read).
std::string mime_type_for_filepath(std::string const& path);

// ("text", "plain") for "text/plain"; ("text", "") for "text/"; both the
// missing-value marker when there is no "/".
std::pair<std::string, std::string> split(std::string const& type);

} // namespace mime
