/*
 * Replaces words and digit runs by filler, remembering each choice in one map that both kinds
 * share. distort() walks the text from match to match: the gap before a word goes to
 * distort_numbers(), the word itself to replacement_for(). distort_html() parses the markup, sends
 * its text nodes through distort() one by one and writes the tree out again. The random source is
 * asked only for a word or number the map does not hold yet, so equal input gives equal output
 * until set_enabled(false) empties the map.
 */
#include "distortion.h"

#include <foundation/diacritics.h>
#include <foundation/html_reader.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/utf8.h>

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

// Built without a random source of its own, so its picks come from ::random().
distortion_t distortion_singleton;

namespace {

char const filler_text[] =
  "a lorem ipsum dolor sit amet consectetur adipisicing elit sed do eiusmod tempor incididunt ut labore et "
  "dolore magna aliqua ut enim ad minim veniam quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
  "ea commodo consequat duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
  "nulla pariatur excepteur sint occaecat cupidatat non proident sunt in culpa qui officia deserunt mollit "
  "anim id est laborum";

std::vector<std::string> const& filler_words()
{
  static auto const words = text::split(filler_text, " ");
  return words;
}

long next_random(distortion_random_t const& random)
{
  return random ? random() : ::random();
}

// An index below `count` from a random number of 0 to 2^31 − 1. Sources that
// stray outside that range still give an index in bounds.
size_t random_index(distortion_random_t const& random, size_t count)
{
  // With a count of 10, 1073741823 gives a fraction just under 0.5 and index 4. The top value
  // 2147483647 gives exactly 1.0 and so index 10, which the last line brings back to 9.
  double const fraction = static_cast<double>(next_random(random)) / 2147483647.0;
  if(!(fraction > 0))
    return 0;
  size_t const index = static_cast<size_t>(fraction * static_cast<double>(count));
  return index < count ? index : count - 1;
}

// Filler for words longer than any filler word: the words from "lorem" on,
// run together and cut to length.
std::string long_filler(size_t length)
{
  auto const& words = filler_words();
  std::string result;
  // For length 14 this joins "lorem", "ipsum" and "dolor" to 15 letters, which the resize cuts to
  // "loremipsumdolo". After the last word the index wraps to 0, so very long filler goes on with
  // "a".
  for(size_t i = 1; result.size() < length; i = (i + 1) % words.size())
    result += words[i];
  result.resize(length);
  return result;
}

bool is_ascii_digit(char c)
{
  return c >= '0' && c <= '9';
}

} // namespace

void distort_numbers(distortion_t::replacements_t& replacements, char const* first, char const* last,
                     std::string& output, distortion_random_t const& random)
{
  while(first != last)
  {
    if(!is_ascii_digit(*first))
    {
      output.push_back(*first++);
      continue;
    }
    char const* digits_end = first;
    while(digits_end != last && is_ascii_digit(*digits_end))
      ++digits_end;

    // The whole run is the key: "10:10" gets the same two digits on both sides of the colon, while
    // "7" and "007" are separate entries. Words hold no ASCII digits, so they cannot collide with
    // these keys in the shared map.
    std::string digits(first, digits_end);
    auto it = replacements.find(digits);
    if(it == replacements.end())
    {
      std::string replacement(digits.size(), '0');
      for(char& digit : replacement)
        digit = static_cast<char>('0' + random_index(random, 10));
      it = replacements.emplace(std::move(digits), std::move(replacement)).first;
    }
    output += it->second;
    first = digits_end;
  }
}

distortion_t::distortion_t(distortion_random_t random) : _random(std::move(random))
{
}

void distortion_t::set_enabled(bool on)
{
  if(!on)
    _replacements.clear();
  _enabled = on;
}

bool distortion_t::toggle()
{
  set_enabled(!_enabled);
  return _enabled;
}

// The lookup is by exact bytes, so "Hello" and "hello" may get different fillers. The returned
// reference points into the map; later insertions leave it valid, but switching the mode off ends
// it.
std::string const& distortion_t::replacement_for(std::string const& word, size_t characters)
{
  if(auto const it = _replacements.find(word); it != _replacements.end())
    return it->second;

  std::string replacement;
  // The filler list has words of each length from 1 to 13; longer words fall through to
  // long_filler().
  if(auto const it = _words_by_length.find(characters); it != _words_by_length.end() && !it->second.empty())
    replacement = it->second[random_index(_random, it->second.size())];
  else
    replacement = long_filler(characters);
  return _replacements.emplace(word, std::move(replacement)).first->second;
}

std::string distortion_t::distort(std::string const& text)
{
  if(!_enabled)
    return text;

  if(_words_by_length.empty())
  {
    // Filler words are plain ASCII, so their byte size is also their number of characters and can
    // be compared with the count distort() makes.
    for(auto const& word : filler_words())
      _words_by_length[word.size()].push_back(word);
  }

  static regexp::pattern_t const word_pattern("\\p{Alpha}+");
  char const* const first = text.data();
  char const* const last = first + text.size();

  std::string result;
  result.reserve(text.size());
  for(char const* position = first; position != last;)
  {
    auto const match = regexp::search(word_pattern, first, last, position);
    // An empty match counts as no match, since it would leave the position where it is and the
    // loop would not end. The rest of the text then holds no words and only its numbers are
    // replaced.
    if(!match || match.end() <= match.begin())
    {
      distort_numbers(_replacements, position, last, result, _random);
      break;
    }
    // Match offsets count from the start of the text, not from the position the search began at.
    char const* const word_begin = first + match.begin();
    char const* const word_end = first + match.end();
    distort_numbers(_replacements, position, word_begin, result, _random);

    // Counts visible characters rather than bytes or code points: "e" followed by U+0301 is three
    // bytes but one character, and gets one filler letter.
    size_t characters = 0;
    for(diacritics::iterator_t it(word_begin, word_end); it.position() != word_end; ++it)
      ++characters;

    // One filler byte per character: a character whose base is upper case gets
    // an upper-case letter, and its combining marks go with it.
    std::string const& replacement = replacement_for(std::string(word_begin, word_end), characters);
    size_t index = 0;
    // Steps through word and filler together. "Über" has four characters; with the filler "amet"
    // only the first base is upper case, which gives "Amet".
    for(diacritics::iterator_t it(word_begin, word_end); it.position() != word_end && index < replacement.size(); ++it, ++index)
    {
      char const c = replacement[index];
      result.push_back(text::is_upper(*it) && c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c);
    }
    position = word_end;
  }
  return result;
}

namespace {

// Visits every node below the document without recursion: the parser caps
// nesting, but a walk of ours should not depend on that.
template <typename Visit>
void walk_text_nodes(xmlDoc* document, Visit&& visit)
{
  xmlNode* node = document->children;
  while(node)
  {
    if(node->type == XML_TEXT_NODE)
      visit(node);
    else if(node->type == XML_ELEMENT_NODE && node->children)
    {
      node = node->children;
      continue;
    }
    // Climbs until a node has a following sibling. In <p><b>x</b>y</p> the walk goes from "x" up
    // to <b> and on to "y". A parent that is not an element, such as the document, ends the walk.
    while(node && !node->next)
      node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
    if(node)
      node = node->next;
  }
}

// Writes the document as UTF-8 whatever charset its meta element names, and
// without the character references the library's HTML output encoder would
// write for non-ASCII text (that encoder also stops at the first invalid
// UTF-8 sequence, dropping the rest of the page).
std::string serialise(xmlDoc* document)
{
  std::string result;
  if(xmlOutputBufferPtr const buffer = xmlAllocOutputBuffer(nullptr))
  {
    htmlDocContentDumpFormatOutput(buffer, document, nullptr, 1);
    // The content belongs to the buffer, so it is copied out before the close frees it.
    if(xmlOutputBufferGetContent(buffer))
      result.assign(reinterpret_cast<char const*>(xmlOutputBufferGetContent(buffer)), xmlOutputBufferGetSize(buffer));
    xmlOutputBufferClose(buffer);
  }
  return result;
}

} // namespace

std::string distortion_t::distort_html(std::string const& html)
{
  if(!_enabled)
    return html;

  // These options keep the parser from adding a default doctype or the html and body elements, so
  // a fragment stays a fragment.
  auto const document = html::read(html, HTML_PARSE_NODEFDTD | HTML_PARSE_NOIMPLIED);
  if(!document || !xmlDocGetRootElement(document.get()))
    return html;

  walk_text_nodes(document.get(), [this](xmlNode* node) {
    if(!node->content)
      return;
    std::string const distorted = distort(reinterpret_cast<char const*>(node->content));
    // On a text node the content is taken literally: an ampersand in it needs no escaping here,
    // because the serialiser escapes it on output.
    xmlNodeSetContent(node, reinterpret_cast<xmlChar const*>(distorted.c_str()));
  });

  std::string result = serialise(document.get());
  // Takes off a doctype line that the input did not begin with; the line break after it stays.
  if(!html.starts_with("<!DOCTYPE") && result.starts_with("<!DOCTYPE"))
    result.erase(0, std::min(result.find('\n'), result.size()));
  return result.empty() ? html : result;
}
