// Whole runs of the generator over real message files, compared with the
// documents kept in tests/data/golden. The generator is set up as the viewer
// sets it up: parser details hidden, attachments first, the scripts manager
// present (plain text goes through the composition renderer), and each group
// of attachment parts asked for its table, the headers from the shipped
// header layout over the message's own header values.
//
// To accept new output after a deliberate change, run the test binary with
// KS_UPDATE_GOLDEN=1 and review the diff of the files.
#include "display_fixture.h"

#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <foundation/no_header_value.h>
#include <security/security_state.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

using ks::test::display_test;
using ks::test::message_t;

namespace {

std::string const vezmime_data = ks::test::source_path("Frameworks/VezMIME/tests/data/mime/");
std::string const display_data = std::string(KS_TEST_DATA) + "/messages/";

char const* origin_name(html::origin_t origin)
{
  return origin == html::origin_t::program ? "program" : "message";
}

// The stylesheets have tests of their own and name the files they were read
// from: the frame's style element is kept as one line here.
std::string without_stylesheets(std::string const& html)
{
  std::string result;
  bool in_style = false;
  std::size_t start = 0;
  while(start < html.size())
  {
    std::size_t end = html.find('\n', start);
    end = end == std::string::npos ? html.size() : end + 1;
    std::string const line = html.substr(start, end - start);
    std::string const trimmed = line.substr(line.find_first_not_of('\t') == std::string::npos ? 0 : line.find_first_not_of('\t'));
    if(in_style)
    {
      if(trimmed == "</style>\n")
      {
        in_style = false;
        result += line;
      }
    }
    else
    {
      result += line;
      if(trimmed == "<style>\n")
      {
        in_style = true;
        result += "[stylesheets]\n";
      }
    }
    start = end;
  }
  return result;
}

std::string dump(html::generator_t& generator, mime::parts_t const& parts)
{
  static char const* const kinds[] = { "?", "headers", "body", "details", "raw", "attachments" };
  std::string out;
  mime::parts_t group;
  auto const flush_group = [&] {
    if(group.empty())
      return;
    out += "=== attachments table\n" + without_stylesheets(generator.generate_attachments_html(group));
    group.clear();
  };
  for(auto const& part : parts)
  {
    out += std::string("=== ") + kinds[static_cast<int>(part->type)] + " id=" + std::to_string(part->id) +
      " mime_level=" + std::to_string(part->mime_level) + " indentation=" + std::to_string(part->indentation_level) +
      " origin=" + origin_name(part->origin) + (part->plain_text ? " plain_text" : "") +
      (part->own_html ? " own_html" : "") + (part->complete ? " complete" : "");
    for(auto kind : part->entry_kinds)
      out += " kind=" + std::to_string(kind);
    out += "\n" + without_stylesheets(part->html);
    if(part->type == html::type_t::attachments)
      group.push_back(part);
    else
      flush_group();
  }
  flush_group();
  return out;
}

// What the security analysis leaves on a verified part.
void signed_by_alice(body_part_t& part)
{
  part.set_details(details::security_analysis, { security::detail_for_security_state(security::kTrustedSignature,
                                                   security::kOpenPGP, "alice@example.org", no_header_value, "") });
}

struct golden_case_t {
  std::string name, path;
  std::function<void(body_part_t& root)> prepare;
};

class golden_test : public display_test, public testing::WithParamInterface<golden_case_t> { };

TEST_P(golden_test, documents_match)
{
  golden_case_t const& c = GetParam();
  std::string const text = ks::test::read_file(c.path);
  ASSERT_FALSE(text.empty()) << c.path;
  message_t message(text);
  if(c.prepare)
    c.prepare(*message);

  ks::test::no_scripts_t scripts;
  body_part_values_data_source_generator_t values(*message, 0);
  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  generator.event_callback = &scripts;
  generator.values_generator = &values;
  std::string const actual = dump(generator, generator.run(*message));

  std::string const golden = std::string(KS_TEST_DATA) + "/golden/" + c.name + ".txt";
  if(char const* update = std::getenv("KS_UPDATE_GOLDEN"); update && std::string(update) == "1")
    std::ofstream(golden, std::ios::binary) << actual;
  EXPECT_EQ(actual, ks::test::read_file(golden)) << "golden file " << golden;
}

INSTANTIATE_TEST_SUITE_P(corpus, golden_test,
  testing::Values(
    golden_case_t{ "plain", vezmime_data + "plain_7bit.eml", { } },
    golden_case_t{ "html_fragment", display_data + "html_fragment.eml", { } },
    golden_case_t{ "full_html_document", vezmime_data + "qp_html.eml", { } },
    golden_case_t{ "calendar_alternative", vezmime_data + "calendar_invite.eml", { } },
    golden_case_t{ "attached_message", vezmime_data + "rfc822_forward.eml", { } },
    golden_case_t{ "delivery_status", vezmime_data + "dsn_bounce.eml", { } },
    golden_case_t{ "enriched", display_data + "enriched.eml", { } },
    golden_case_t{ "attachment_only", vezmime_data + "name_only_attachment.eml", { } },
    golden_case_t{ "signed", vezmime_data + "multipart_signed.eml", [](body_part_t& root) { signed_by_alice(root); } },
    // Only the signed part of the list message is Alice's: its entry shows
    // with that part, never with the message.
    golden_case_t{ "signed_subpart", display_data + "signed_subpart.eml",
      [](body_part_t& root) { signed_by_alice(root.subpart(1)); } },
    golden_case_t{ "encrypted", display_data + "encrypted.eml",
      [](body_part_t& root) {
        // The analysis leaves the clear text below the ciphertext part.
        std::string clear = "Content-Type: text/plain; charset=us-ascii\n\nThe clear text.\n";
        byte_vector_t bytes(clear.begin(), clear.end());
        root.subpart(1).add_body_part(bytes).unique_id = 4;
        root.is_decrypted = true;
        root.set_details(details::security_analysis,
          { security::detail_for_security_state(security::kDecrypted, security::kOpenPGP, "", no_header_value, "") });
      } }),
  [](testing::TestParamInfo<golden_case_t> const& info) { return info.param.name; });

} // namespace
