#include <foundation/plist.h>
#include <foundation/plist_text_reader.h>
#include <foundation/plist_writer.h>
#include "plist_test_print.h"
#include <test_support/file_content.h>
#include <test_support/log_capture.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <platform/file_sync.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace plist;

namespace {


// One value of every kind, with the edges of each.
dictionary_t every_kind()
{
  return dictionary_t{
    { "booleans", array_t{ true, false } },
    { "integers", array_t{ int32_t(0), int32_t(-5), int32_t(INT32_MIN), int32_t(INT32_MAX) } },
    { "large", array_t{ uint64_t(2147483648u), uint64_t(5000000000u), uint64_t(1) << 63, UINT64_MAX } },
    { "strings", array_t{ "", "plain", "caf\u00E9 \U0001F600 <&> \"q\" 'a'", "tab\tnew\nline" } },
    { "data", array_t{ data_t{}, data_t{ 0, 1, 0x7F, 0x80, 0xFF } } },
    { "dates", array_t{ vez::date_t(0), vez::date_t(736259400), vez::date_t(-978307200), vez::date_t(63113904000), vez::date_t(-3187296000) } },
    { "nested", dictionary_t{ { "a.b", dictionary_t{ { "", array_t{ array_t{}, dictionary_t{} } } } } } },
    { "", "empty key" },
  };
}

std::string bytes_of(std::vector<char> const& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

using ks::test::read_file;
using ks::test::write_file;

// JSON has booleans, numbers, strings, arrays and objects only.
nlohmann::json to_json(any_t const& value)
{
  switch(value.index())
  {
    case kind_boolean:       return std::get<bool>(value);
    case kind_integer:       return std::get<int32_t>(value);
    case kind_large_integer: return std::get<uint64_t>(value);
    case kind_string:        return std::get<std::string>(value);
    case kind_array:
    {
      nlohmann::json array = nlohmann::json::array();
      for(auto const& element : std::get<array_t>(value))
        array.push_back(to_json(element));
      return array;
    }
    case kind_dictionary:
    {
      nlohmann::json object = nlohmann::json::object();
      for(auto const& [key, element] : std::get<dictionary_t>(value))
        object[key] = to_json(element);
      return object;
    }
  }
  ADD_FAILURE() << "no JSON form for alternative " << value.index();
  return nullptr;
}

} // namespace

TEST(PlistNative, XmlAndBinaryKeepEveryKind)
{
  any_t const value = every_kind();
  for(auto format : { plist_format_xml, plist_format_binary })
  {
    std::vector<char> const bytes = create_vector(value, format);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes_of(bytes).starts_with("<?xml"), format == plist_format_xml);
    EXPECT_EQ(parse(bytes_of(bytes)), value) << bytes_of(bytes);
  }
  // Large integers of 2^63 and more are written unsigned, not as negative numbers.
  EXPECT_NE(bytes_of(create_vector(value, plist_format_xml)).find("<integer>18446744073709551615</integer>"), std::string::npos);

  // Binary keeps fractions of seconds; XML dates have whole seconds.
  any_t const fraction = array_t{ vez::date_t(0.25), vez::date_t(-1e11 - 0.5) };
  EXPECT_EQ(parse(bytes_of(create_vector(fraction, plist_format_binary))), fraction);
  EXPECT_EQ(parse(bytes_of(create_vector(array_t{ vez::date_t(10.25) }, plist_format_xml))), any_t(array_t{ vez::date_t(10) }));

  // Any format value other than 0 means XML.
  EXPECT_EQ(bytes_of(create_vector(value, plist_format_t(7))), bytes_of(create_vector(value, plist_format_xml)));
}

// The chain through every form: XML, binary, the text form and JSON.
TEST(PlistNative, RoundTripThroughEveryForm)
{
  dictionary_t const value = every_kind();
  any_t const from_xml = parse(bytes_of(create_vector(value, plist_format_xml)));
  any_t const from_binary = parse(bytes_of(create_vector(from_xml, plist_format_binary)));
  ASSERT_EQ(from_binary, any_t(value));

  std::string const text = to_s(from_binary);
  std::optional<any_t> const from_text = read_text_form(text);
  ASSERT_TRUE(from_text) << text;
  EXPECT_EQ(parse(text), *from_text);

  // Scalars come back from the text form as text; the typed accessors read
  // them as the values that were written.
  array_t written, read;
  ASSERT_TRUE(get_key_path(*from_text, "booleans", read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], any_t(":true"));
  bool flag = true;
  EXPECT_TRUE(convert_to(read[1], flag));
  EXPECT_FALSE(flag);
  ASSERT_TRUE(get_key_path(value, "integers", written));
  ASSERT_TRUE(get_key_path(*from_text, "integers", read));
  ASSERT_EQ(read.size(), written.size());
  for(size_t i = 0; i < read.size(); ++i)
  {
    int32_t n = 0;
    EXPECT_TRUE(convert_to(read[i], n));
    EXPECT_EQ(any_t(n), written[i]);
  }
  ASSERT_TRUE(get_key_path(value, "large", written));
  ASSERT_TRUE(get_key_path(*from_text, "large", read));
  ASSERT_EQ(read.size(), written.size());
  for(size_t i = 0; i < read.size(); ++i)
  {
    uint64_t n = 0;
    EXPECT_TRUE(convert_to(read[i], n));
    EXPECT_EQ(any_t(n), written[i]);
  }
  for(char const* path : { "strings", "data", "dates", "nested" })
  {
    any_t written, read;
    ASSERT_TRUE(get_key_path(value, path, written));
    ASSERT_TRUE(get_key_path(*from_text, path, read));
    EXPECT_EQ(read, written) << path;
  }

  // JSON has no data or dates; every other kind survives it.
  dictionary_t json_value = value;
  json_value.erase("data");
  json_value.erase("dates");
  std::string const json = to_json(json_value).dump();
  dictionary_t const from_json = parse_also_if_json(json);
  EXPECT_EQ(from_json, json_value) << json;
  EXPECT_EQ(parse(bytes_of(create_vector(from_json, plist_format_binary))), any_t(json_value));
}

TEST(PlistNative, NodesConvertAsNumbersOfSixtyFourBits)
{
  struct { plist_t node; any_t expected; } const cases[] = {
    { plist_new_uint(5000000000u), uint64_t(5000000000u) },
    { plist_new_uint(uint64_t(-3000000000LL)), uint64_t(-3000000000LL) },
    { plist_new_uint(7), int32_t(7) },
    { plist_new_uint(uint64_t(-7)), int32_t(-7) },
    { plist_new_real(1.9), int32_t(1) },
    { plist_new_real(-1.9), int32_t(-1) },
    { plist_new_real(1e30), uint64_t(INT64_MAX) },
    { plist_new_bool(1), true },
    { plist_new_uid(3), false }, // no such kind: the slot keeps its default
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(convert_any(c.node), c.expected) << to_s(c.expected);
    plist_free(c.node);
  }

  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("x"));
  EXPECT_EQ(convert_array(array), array_t{ "x" });
  EXPECT_EQ(convert(array), dictionary_t());
  plist_free(array);
  EXPECT_EQ(convert(nullptr), dictionary_t());
  EXPECT_EQ(convert_array(nullptr), array_t());
}

TEST(PlistNative, TextThatCannotCrossIsLeftOutWithAWarning)
{
  ks::test::stderr_capture_t err;
  any_t const value = dictionary_t{
    { "list", array_t{ "bad \xFF", "good" } },
    { "bad key \xC3", "x" },
    { "nul", std::string("a\0b", 3) },
    { "kept", int32_t(1) },
  };
  any_t const expected = dictionary_t{ { "list", array_t{ "good" } }, { "kept", int32_t(1) } };
  EXPECT_EQ(parse(bytes_of(create_vector(value, plist_format_binary))), expected);
  EXPECT_NE(err.text().find("Warning: Failed to convert plist string of 5 bytes (not UTF8)\n"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("Warning: Failed to convert plist string of 3 bytes (holds a NUL byte)\n"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("Warning: Failed to convert plist key (not UTF8): 'bad key \xC3'\n"), std::string::npos);

  // Nothing left at the root: no bytes, no file.
  EXPECT_TRUE(create_vector(any_t("\xFF"), plist_format_xml).empty());
  EXPECT_NE(err.text().find("Error: Unable to convert property list to a string\n"), std::string::npos);
  ks::test::temp_home_t home;
  EXPECT_FALSE(save(home.path() + "/bad.plist", any_t("\xFF"), plist_format_xml));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/bad.plist"));
}

TEST(PlistNative, ParseLogsWhatItCannotRead)
{
  ks::test::log_capture_t log;
  EXPECT_EQ(parse("{ a = 1; b = }"), any_t(false));
  EXPECT_EQ(parse("<?xml version=\"1.0\"?><plist><dict><key>a</key></plist>"), any_t(false));
  EXPECT_EQ(parse("bplist00 broken"), any_t(false));
  ASSERT_EQ(log.errors().size(), 3u);
  // The size, never the text: a property list may hold a password.
  EXPECT_EQ(log.errors()[0], "Error parsing plist (14 bytes)");

  EXPECT_EQ(parse("{ a = 1; }"), any_t(dictionary_t{ { "a", "1" } }));
  EXPECT_EQ(parse("  <?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"), any_t("x"));
  EXPECT_EQ(log.errors().size(), 3u);
}

TEST(PlistNative, ParseAlsoIfJson)
{
  ks::test::log_capture_t log;
  struct { std::string text; dictionary_t expected; } const cases[] = {
    { R"([1, 2])", {} },
    { R"({"a": null})", { { "a", false } } },
    { R"({"n": 1.7, "m": -1.7, "big": 5000000000, "neg": -3000000000, "huge": 18446744073709551615, "t": true, "s": "x\u00e9", "l": [1, "a", {}]})",
      { { "n", int32_t(1) }, { "m", int32_t(-1) }, { "big", uint64_t(5000000000u) }, { "neg", uint64_t(-3000000000LL) },
        { "huge", UINT64_MAX }, { "t", true }, { "s", "x\u00E9" }, { "l", array_t{ int32_t(1), "a", dictionary_t{} } } } },
    { "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>", {} },
    { "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><integer>3</integer></dict></plist>", { { "k", int32_t(3) } } },
    { "{ k = 3; list = (a, b); }", { { "k", "3" }, { "list", array_t{ "a", "b" } } } },
    { "5", {} },
    { "\"text\"", {} },
  };
  for(auto const& c : cases)
    EXPECT_EQ(parse_also_if_json(c.text), c.expected) << c.text;
  EXPECT_TRUE(log.errors().empty());

  EXPECT_EQ(parse_also_if_json("{ \"a\": "), dictionary_t());
  EXPECT_EQ(log.errors().size(), 1u);
  std::string const deep = "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  EXPECT_EQ(parse_also_if_json(deep), dictionary_t());
  EXPECT_EQ(log.errors().size(), 2u);
}

TEST(PlistNative, LoadReadsEveryFormAndGivesEmptyOnFailure)
{
  ks::test::temp_home_t home;
  ks::test::log_capture_t log;
  dictionary_t const value{ { "name", "x" }, { "when", vez::date_t(736259400) } };
  std::string const dir = home.path() + "/";
  write_file(dir + "xml.plist", bytes_of(create_vector(value, plist_format_xml)));
  write_file(dir + "binary.plist", bytes_of(create_vector(value, plist_format_binary)));
  write_file(dir + "text.plist", to_s(value));
  write_file(dir + "array.plist", bytes_of(create_vector(array_t{ "x" }, plist_format_xml)));
  write_file(dir + "garbage.plist", "{ not ( a plist");
  write_file(dir + "empty.plist", "");
  std::string big(200000, 'a'); // read in several chunks
  write_file(dir + "big.plist", "{ k = " + big + "; }");

  EXPECT_EQ(load(dir + "xml.plist"), value);
  EXPECT_EQ(load(dir + "binary.plist"), value);
  EXPECT_EQ(load(dir + "text.plist"), value);
  EXPECT_EQ(load(dir + "big.plist"), (dictionary_t{ { "k", big } }));
  for(char const* name : { "array.plist", "garbage.plist", "empty.plist", "missing.plist", "" })
    EXPECT_EQ(load(dir + name), dictionary_t()) << name;
  EXPECT_TRUE(log.errors().empty());
}

TEST(PlistNative, SaveCreatesFoldersAndReplacesWholeFiles)
{
  ks::test::temp_home_t home;
  std::string const folder = home.path() + "/new/sub";
  std::string const path = folder + "/Settings.plist";
  dictionary_t const first{ { "a", int32_t(1) } };
  dictionary_t const second{ { "b", data_t{ 1, 2 } } };

  ASSERT_TRUE(save(path, first, plist_format_xml));
  EXPECT_EQ(load(path), first);
  ASSERT_TRUE(save(path, second, plist_format_binary));
  EXPECT_EQ(load(path), second);
  EXPECT_TRUE(read_file(path).starts_with("bplist00"));
  size_t files = 0;
  for(auto const& entry : std::filesystem::directory_iterator(folder))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  // A file where a folder should be: nothing is written, nothing is left.
  write_file(home.path() + "/blocker", "x");
  EXPECT_FALSE(save(home.path() + "/blocker/sub/x.plist", first, plist_format_xml));
  EXPECT_EQ(read_file(home.path() + "/blocker"), "x");
  // A folder where the file should be: the temporary file is removed again.
  std::filesystem::create_directories(home.path() + "/taken/x.plist");
  EXPECT_FALSE(save(home.path() + "/taken/x.plist", first, plist_format_xml));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() + "/taken"), std::filesystem::directory_iterator()), 1);
}

namespace {

std::vector<std::string>& synced_paths()
{
  static std::vector<std::string> paths;
  return paths;
}

void note_sync(std::string const& path)
{
  synced_paths().push_back(std::filesystem::path(path).lexically_normal().string());
}

} // namespace

// A saved settings file survives a power loss right after the save: the new
// name in its folder, and every folder made for it in the one above, are on
// the disk before save says it is done.
TEST(PlistNative, SaveIsOnTheDiskWithItsNameWhenItReturns)
{
  ks::test::temp_home_t home;
  std::string const root = std::filesystem::path(home.path()).lexically_normal().string();
  std::string const path = root + "/made/sub/Settings.plist";
  dictionary_t const value{ { "a", int32_t(1) } };
  for(bool const replacing : { false, true })
  {
    SCOPED_TRACE(replacing ? "replacing the file" : "a new file in new folders");
    synced_paths().clear();
    auto const previous = vez::file::detail::set_sync_observer(&note_sync);
    bool const saved = save(path, value, plist_format_xml);
    vez::file::detail::set_sync_observer(previous);
    ASSERT_TRUE(saved);
    auto const& synced = synced_paths();
    EXPECT_NE(std::find(synced.begin(), synced.end(), root + "/made/sub"), synced.end()) << "the file's folder";
    if(!replacing)
    {
      EXPECT_NE(std::find(synced.begin(), synced.end(), root + "/made"), synced.end()) << "the new folder's parent";
      EXPECT_NE(std::find(synced.begin(), synced.end(), root), synced.end()) << "the first new folder's parent";
    }
  }
}

namespace {

// Python's plistlib reads the file we wrote and writes it again in both of
// its forms: a reader and writer that share no code with ours.
constexpr char plistlib_script[] = R"(
import plistlib, sys
source, xml_out, binary_out = sys.argv[1:4]
with open(source, 'rb') as f:
    value = plistlib.load(f)
with open(xml_out, 'wb') as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_XML)
with open(binary_out, 'wb') as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
)";

// The exit status of python3 found on PATH, or -1 when it cannot be started.
int run_python(std::vector<std::string> const& args)
{
  std::vector<char*> argv{ const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(plistlib_script) };
  for(auto const& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if(posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  if(waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(PlistNative, PythonPlistlibReadsOurFormsAndWeReadItsForms)
{
  ks::test::temp_home_t home;
  any_t const value = every_kind();
  for(auto format : { plist_format_xml, plist_format_binary })
  {
    std::string const dir = home.path() + "/";
    std::string const source = dir + (format == plist_format_xml ? "ours.xml" : "ours.binary");
    ASSERT_TRUE(save(source, value, format));
    int const status = run_python({ source, dir + "theirs.xml", dir + "theirs.binary" });
    ASSERT_EQ(status, 0) << "python3 (a package the tests need) must be on PATH and read " << source;

    std::string const xml = read_file(dir + "theirs.xml");
    EXPECT_TRUE(xml.starts_with("<?xml"));
    EXPECT_EQ(parse(xml), value) << xml;
    EXPECT_EQ(load(dir + "theirs.binary"), value);
  }
}

// A one-entry dictionary in the binary form, its key spelled by `key_object`
// (an ASCII string object: marker 0x5N and N bytes).
static std::string binary_dictionary(std::string const& key_object)
{
  std::string file = "bplist00";
  file += "\xD1\x01\x02";
  size_t const key_offset = file.size();
  file += key_object;
  size_t const value_offset = file.size();
  file += "\x51x";
  size_t const table = file.size();
  file += char(8);
  file += char(key_offset);
  file += char(value_offset);
  std::string trailer(32, '\0');
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // reference size
  trailer[15] = 3;  // objects
  trailer[31] = char(table);
  return file + trailer;
}

TEST(PlistNative, BinaryKeysHoldingNulAreRefusedNotFatal)
{
  EXPECT_EQ(plist::try_parse(binary_dictionary(std::string("\x52" "ab"))), any_t(dictionary_t{ { "ab", "x" } }));

  ks::test::log_capture_t log;
  EXPECT_EQ(plist::try_parse(binary_dictionary(std::string("\x53" "a\0b", 4))), std::nullopt);
  EXPECT_EQ(parse(binary_dictionary(std::string("\x53" "a\0b", 4))), any_t(false));
  EXPECT_EQ(log.errors().size(), 1u);
}

// Arrays in the binary form, object i holding object i + 1 (the last one
// empty); with `loop` the last holds the first instead; with `shared` every
// array holds its successor twice, so a walk that does not remember what it
// measured visits 2^count paths.
static std::string binary_arrays(uint32_t count, bool loop, bool shared = false)
{
  std::string file = "bplist00";
  std::vector<uint32_t> offsets;
  auto big_endian = [&file](uint64_t value, int bytes) {
    for(int i = bytes - 1; i >= 0; --i)
      file += char((value >> (8 * i)) & 0xFF);
  };
  for(uint32_t i = 0; i < count; ++i)
  {
    offsets.push_back(uint32_t(file.size()));
    bool const last = i + 1 == count;
    if(last && !loop)
    {
      file += '\xA0';
      continue;
    }
    uint32_t const next = last ? 0 : i + 1;
    file += shared ? '\xA2' : '\xA1';
    big_endian(next, 4);
    if(shared)
      big_endian(next, 4);
  }
  uint64_t const table = file.size();
  for(uint32_t offset : offsets)
    big_endian(offset, 4);
  file += std::string(6, '\0');
  file += char(4); // offset size
  file += char(4); // reference size
  big_endian(count, 8);
  big_endian(0, 8);
  big_endian(table, 8);
  return file;
}

static std::string xml_arrays(size_t depth)
{
  std::string opening;
  std::string closing;
  for(size_t i = 0; i < depth; ++i)
  {
    opening += i % 2 ? "<array >" : "<array>";
    closing += "</array>";
  }
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + opening + "<array/>" + closing + "</plist>";
}

// The library reads and frees nested containers recursively: a file nested
// far deeper than any of ours is refused before it can overflow the stack,
// one that refers to itself or would make the library copy its arrays a
// billion times as well; what the conversion takes still reads.
TEST(PlistNative, FilesNestedTooDeepAreRefusedBeforeTheLibraryReadsThem)
{
  ks::test::log_capture_t log;
  for(std::string const& file : { xml_arrays(300'000), binary_arrays(300'000, false), binary_arrays(3, true),
        binary_arrays(max_nesting + 2, false), binary_arrays(60, false, true) })
    EXPECT_EQ(plist::try_parse(file), std::nullopt);
  EXPECT_EQ(log.errors().size(), 5u);

  std::optional<any_t> const xml = plist::try_parse(xml_arrays(100));
  ASSERT_TRUE(xml);
  EXPECT_TRUE(std::holds_alternative<array_t>(*xml));
  EXPECT_TRUE(plist::try_parse(binary_arrays(100, false)));
  EXPECT_TRUE(plist::try_parse(binary_arrays(12, false, true)));
  EXPECT_TRUE(plist::try_parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>&lt;array&gt;</string></dict></plist>"));
}
