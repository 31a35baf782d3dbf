/*
 * Translates an X keycode into the character the US layout has at that position, by searching a
 * small constant table from start to end.
 */
#include "control_key_maps.h"

#include <array>

namespace vez::toolkit {
namespace {

struct key_position_t {
  std::uint8_t evdev; // the kernel's key code; X adds 8
  char regular;
  char shifted;
};

// The array's size must equal its number of rows: a spare entry would be filled with zeros and
// answer keycode 8 with a null character.
constexpr std::array<key_position_t, 47> us_keys{{
  {2, '1', '!'}, {3, '2', '@'}, {4, '3', '#'}, {5, '4', '$'}, {6, '5', '%'},
  {7, '6', '^'}, {8, '7', '&'}, {9, '8', '*'}, {10, '9', '('}, {11, '0', ')'},
  {12, '-', '_'}, {13, '=', '+'},
  {16, 'q', 'Q'}, {17, 'w', 'W'}, {18, 'e', 'E'}, {19, 'r', 'R'}, {20, 't', 'T'},
  {21, 'y', 'Y'}, {22, 'u', 'U'}, {23, 'i', 'I'}, {24, 'o', 'O'}, {25, 'p', 'P'},
  {26, '[', '{'}, {27, ']', '}'},
  {30, 'a', 'A'}, {31, 's', 'S'}, {32, 'd', 'D'}, {33, 'f', 'F'}, {34, 'g', 'G'},
  {35, 'h', 'H'}, {36, 'j', 'J'}, {37, 'k', 'K'}, {38, 'l', 'L'},
  {39, ';', ':'}, {40, '\'', '"'}, {41, '`', '~'}, {43, '\\', '|'},
  {44, 'z', 'Z'}, {45, 'x', 'X'}, {46, 'c', 'C'}, {47, 'v', 'V'}, {48, 'b', 'B'},
  {49, 'n', 'N'}, {50, 'm', 'M'}, {51, ',', '<'}, {52, '.', '>'}, {53, '/', '?'},
}};

constexpr std::uint32_t x_keycode_offset = 8;

} // namespace

std::optional<char> us_character_for_scan_code(std::uint32_t scan_code, bool shifted)
{
  if(scan_code < x_keycode_offset)
    return std::nullopt;
  // Keycode 54 matches the row with evdev 46 and gives 'c', or 'C' when shifted. Keys without a
  // row, such as Return, fall through to nothing.
  for(key_position_t const& key : us_keys)
    if(key.evdev + x_keycode_offset == scan_code)
      return shifted ? key.shifted : key.regular;
  return std::nullopt;
}

} // namespace vez::toolkit
