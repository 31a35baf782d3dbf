#pragma once
// Images shipped with one part of the program (the close-button images of
// the controls, a part's own artwork), found in that part's resource folder
// and kept for the process under "<part>.<name>". A name that finds nothing
// is not remembered: it is looked for again on the next call, so an image
// installed later is found. Main thread (the cache is not locked).
#include <QtGui/QImage>

#include <string>

namespace vez::toolkit {

// The image "<name>.png" (or ".svg") of the folder `folder`, cached under
// `part` and the name; a null image for an empty name or when none exists.
QImage image_named_in_bundle(std::string const& name, std::string const& part, std::string const& folder);

// The toolkit's own images: its part "toolkit", in the shipped resources'
// "images" folder.
QImage toolkit_image(std::string const& name);

} // namespace vez::toolkit
