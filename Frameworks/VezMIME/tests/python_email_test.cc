// Our header reading side by side with Python's email package (the policy of
// Python 3.11's "email.policy.default"), over Python's own e-mail test
// messages and over messages that Python's encoder writes: every field of
// every MIME part is read by both, and decoded text, address pairs (display
// name and address, groups flattened) and Content-Type / Content-Disposition
// parameters must agree, except for the differences listed below, each of
// which is a deliberate reading of ours.
//
// Python and the messages come from Debian (python3, libpython3.11-testsuite).
#include <VezMIME/address_list.h>
#include <VezMIME/header_block.h>
#include <VezMIME/header_parameters.h>
#include <VezMIME/header_quoting.h>
#include <foundation/no_header_value.h>
#include <foundation/process_exec.h>
#include <foundation/text.h>
#include <test_support/test_data.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

char const* const python = "/usr/bin/python3";
char const* const messages_folder = "/usr/lib/python3.11/test/test_email/data";

// A known difference: the message, the field and why we read it otherwise.
struct difference_t {
  // Either the file name of one of Python's test messages or a label such as "written-1" for a
  // message written by Python's encoder.
  std::string message;
  // Compared letter for letter with the field name in the script's output, so it has to be in
  // lower case like the entries below.
  std::string field;
  char const* reason;
};

char const* const comment_name =
  "a comment after the address is its display name, as the program has always read it; Python leaves the name empty";
char const* const unfolding =
  "a folded line break and the blank after it read as one space; Python keeps the blank (a tab stays a tab)";
char const* const trailing_blank = "blanks at the end of a value are dropped; Python keeps the space its encoder wrote there";
char const* const split_word =
  "Python's reader keeps the folding space between two encoded words that split a word (\"\u00c9mil ie\"); RFC 2047 "
  "drops whitespace between encoded words, so we read back the name that Python's writer was given";

// An entry excuses a difference, and the test also demands that the difference still occurs. When
// our reading changes to agree with Python's, the entry has to be removed.
std::vector<difference_t> const known_differences = {
  { "msg_01.txt", "from", comment_name },
  { "msg_02.txt", "from", comment_name },
  { "msg_03.txt", "from", comment_name },
  { "msg_04.txt", "from", comment_name },
  { "msg_06.txt", "from", comment_name },
  { "msg_14.txt", "from", comment_name },
  { "msg_20.txt", "from", comment_name },
  { "msg_27.txt", "from", comment_name },
  { "msg_27.txt", "to", comment_name },
  { "msg_29.txt", "from", comment_name },
  { "msg_44.txt", "from", comment_name },
  { "msg_16.txt", "list-subscribe", unfolding },
  { "msg_16.txt", "list-unsubscribe", unfolding },
  { "msg_18.txt", "x-foobar-spoink-defrobnit", unfolding },
  { "msg_27.txt", "subject", unfolding },
  { "msg_43.txt", "x-vm-v5-data", unfolding },
  { "msg_45.txt", "x-long-line", unfolding },
  { "msg_25.txt", "content-type",
    "a parameter without \"=\" (the cut-off \"bo\") is no parameter; Python lists it with an empty value" },
  { "msg_43.txt", "from", "\"<>\" holds no address; Python gives \"<>\" as the address" },
  { "written-1", "subject", trailing_blank },
  { "written-5", "subject", trailing_blank },
  { "written-9", "subject", trailing_blank },
  { "written-9", "from", split_word },
  { "written-9", "to", split_word },
  { "written-9", "cc", split_word },
};

// JSON strings carry the raw bytes as Latin-1 code points.
std::string bytes_of(std::string const& utf8)
{
  std::string bytes;
  // UTF-8 needs one or two bytes for code points up to 255, so two cases are enough. For C3 A9 the
  // lead byte gives C0 and the second 29, together the single byte E9. The input must not hold
  // higher code points, whose upper bits would be lost.
  for(std::size_t i = 0; i < utf8.size(); ++i)
  {
    unsigned char const c = utf8[i];
    if(c < 0x80)
      bytes += static_cast<char>(c);
    else
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
  }
  return bytes;
}

// Our reading of one field: its decoded value, or nothing when the reader
// drops it (an empty value).
std::string read_field(std::string const& name, std::string const& raw, bool& present)
{
  // The first line feed ends the field and the second the header block, so the parser sees a
  // complete header with a single field.
  std::string const block = name + ": " + raw + "\n\n";
  header_list_t headers;
  parse_headers_func(block.data(), block.data() + block.size(), headers, nullptr, "", [] { return std::string("iso-8859-1"); }, true);
  for(header_pair_t const& pair : headers)
  {
    if(pair.name == name)
    {
      present = true;
      return pair.value;
    }
  }
  // A dropped field also gives an empty text, which is then compared with Python's reading like
  // any other value.
  present = false;
  return {};
}

std::string unquoted(header::match_t const& match)
{
  char const* first = match.first;
  char const* last = match.last;
  std::string out;
  // An empty match needs no unquoting, so its pointers aren't used any further.
  if(match.empty())
    return {};
  // The buffer is only taken when there was something to unquote. Otherwise the text is copied
  // from the match as it stands.
  return header::dequote_string_if_needed(first, last, out) ? out : std::string(first, last);
}

pairs_t address_pairs(std::string const& value)
{
  pairs_t pairs;
  header::for_each_address(value.data(), value.data() + value.size(), [&](header::match_t const&, header::name_and_email_t const& parts) {
    if(!parts.email.empty()) // an empty group: Python lists no address for it
      pairs.emplace_back(unquoted(parts.name), parts.email.str());
  });
  return pairs;
}

// Lists only the parameters; the type or disposition before the first semicolon isn't compared.
// Names are put in lower case and quotes removed, so that 'text/plain; Charset="utf-8"' gives the
// pair charset and utf-8.
pairs_t parameters(std::string const& value)
{
  pairs_t result;
  std::size_t const semicolon = value.find(';');
  if(semicolon == std::string::npos)
    return result;
  char const* cursor = value.data() + semicolon;
  char const* const end = value.data() + value.size();
  while(cursor < end)
  {
    // The split function moves the cursor past the parameter it returns, which is what brings the
    // loop to its end.
    header::match_t const parameter = header::parameter_split_function(cursor, end);
    if(parameter.empty())
      break;
    std::string_view const text = parameter.view();
    std::size_t const equals = text.find('=');
    // For a parameter with nothing after the equals sign the search gives npos, and substr() would
    // throw. The limit turns that into the length of the text: "a=" gives 2, and so an empty
    // value.
    std::size_t const value_start = std::min(text.find_first_not_of(" \t", equals + 1), text.size());
    result.emplace_back(text::ascii_lowercase(text.substr(0, equals)), header::dequote_string(text.substr(value_start)));
  }
  // Parameters have no meaningful order, so both sides are sorted before they are compared. A name
  // that occurs twice stays in the list twice.
  std::sort(result.begin(), result.end());
  return result;
}

// Pairs are compared in this written form, so what the failure message prints is exactly what was
// compared.
std::string describe(pairs_t const& pairs)
{
  std::string text;
  for(auto const& [first, second] : pairs)
    text += "[" + first + " | " + second + "] ";
  return text;
}

} // namespace

// A Python script reads all messages and prints its view as JSON, together with the raw bytes of
// each field. These bytes go through our own reader, and the two results are compared as text,
// field by field.
TEST(PythonEmail, FieldsReadAsPythonReadsThem)
{
  // Without Python or its test messages there is nothing to compare with, so the test is skipped
  // and does not fail.
  if(!std::filesystem::exists(python) || !std::filesystem::is_directory(messages_folder))
    GTEST_SKIP() << "needs python3 and libpython3.11-testsuite";

  std::string const script = KS_TEST_DATA + "/python_email_reading.py";
  std::string const output = process::exec(python, script.c_str(), messages_folder, nullptr);
  ASSERT_FALSE(is_no_header_value(output));
  nlohmann::json const messages = nlohmann::json::parse(output);
  // With too few messages the loops below would have little to check and could succeed for that
  // reason alone.
  ASSERT_GT(messages.size(), 46u);

  // Message and field pairs that read differently, listed or not. As a set it holds a field once
  // even if it differs in several parts of the message.
  std::set<std::pair<std::string, std::string>> differing;
  std::size_t compared = 0;
  for(auto const& message : messages)
  {
    std::string const label = message["message"];
    for(auto const& part : message["parts"])
    {
      for(auto const& field : part)
      {
        if(field.contains("error"))
          continue; // Python gives up on the value
        std::string const name = field["name"];
        bool present = false;
        std::string const value = read_field(name, bytes_of(field["raw"]), present);

        std::string ours, theirs;
        // The keys in the JSON decide what is compared: address pairs, parameters, or else the
        // decoded text. A field with none of these is passed over and not counted.
        if(field.contains("addresses"))
        {
          pairs_t expected;
          for(auto const& pair : field["addresses"])
            expected.emplace_back(pair[0], pair[1]);
          ours = describe(address_pairs(value));
          theirs = describe(expected);
        }
        else if(field.contains("parameters"))
        {
          pairs_t expected;
          for(auto const& pair : field["parameters"])
            expected.emplace_back(pair[0], pair[1]);
          // Needed because parameters() sorts our side; otherwise a mere difference in order would
          // count as a different reading.
          std::sort(expected.begin(), expected.end());
          ours = describe(parameters(value));
          theirs = describe(expected);
        }
        else if(field.contains("text"))
        {
          ours = value;
          theirs = field["text"];
        }
        else
        {
          continue;
        }
        ++compared;
        if(ours == theirs)
          continue;

        // An entry applies to a field of one message only, so the same difference in another
        // message needs an entry of its own.
        bool const known = std::any_of(known_differences.begin(), known_differences.end(), [&](difference_t const& d) {
          return d.message == label && d.field == name;
        });
        // Noted before the check and for known differences too, since the loop at the end looks
        // here for every listed one.
        differing.emplace(label, name);
        EXPECT_TRUE(known) << label << " " << name << "\n  raw:    " << field["raw"].get<std::string>() << "\n  ours:   " << ours << "\n  Python: " << theirs;
      }
    }
  }
  // Only fields that were really compared are counted, so this notices when a change in the
  // script's output makes the loops pass most of them over.
  EXPECT_GT(compared, 500u);
  // The list stays true: every difference it names still occurs.
  for(difference_t const& d : known_differences)
    EXPECT_TRUE(differing.count({ d.message, d.field })) << d.message << " " << d.field << " now reads as Python reads it";
}
