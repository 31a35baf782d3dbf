#pragma once
// The widths of a message's inline images, by Content-ID: the HTML generator
// turns them into width rules, so that an image stored at twice its size
// (for a high-resolution screen) is shown at its intended size.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

class body_part_t;

// Content-ID ("content-id.split", the missing-value marker for none) to
// width in pixels.
using image_sizes_t = std::map<std::string, std::size_t>;

// Every image attachment of the message whose width is known; of two with
// the same Content-ID the later one counts.
std::shared_ptr<image_sizes_t> get_image_sizes(body_part_t& part);
