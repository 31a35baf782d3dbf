// Value sources of format strings for stored messages: straight from the
// columns, the replied-to message, inherited values and the composer's
// source over a draft.
#include "database_fixture.h"

#include <store/database_values.h>

#include <gmock/gmock.h>

using namespace ks::test;
using testing::ElementsAre;

namespace {

// Each test starts with an open store, since the value sources take its oracle_manager.
class database_values_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
};

TEST_F(database_values_test, stored_values_and_the_replied_message)
{
  int32_t const original = add(plain_message("Original"));
  // The In-Reply-To id is the Message-ID that plain_message makes from the subject Original, which
  // is how ##replied finds that message; the next message names an id no stored message has.
  int32_t const reply = add("From: Bernd <bernd@example.org>\nSubject: Re: Original\nIn-Reply-To: <Original@example.com>\n\nYes.\n");
  int32_t const orphan = add("From: Bernd <bernd@example.org>\nSubject: Re: Gone\nIn-Reply-To: <gone@example.com>\n\nYes.\n");

  database_values_data_source_generator_t generator(&store->oracle_manager, 0);
  values_data_source_t& source = generator.get_for_id(reply);
  EXPECT_EQ(&generator.get_for_id(reply), &source);
  EXPECT_THAT(source.get_values_for_key({ "subject" }), ElementsAre("Re: Original"));
  EXPECT_THAT(source.get_values_for_key({ "from", "name" }), ElementsAre("Bernd"));
  EXPECT_THAT(source.get_values_for_key({ "##replied", "subject" }), ElementsAre("Original"));
  EXPECT_THAT(source.get_values_for_key({ "##replied", "from", "name" }), ElementsAre("Anna"));
  // Asked after the ##replied lookups above. The cast is unchecked and relies on the generator
  // making this very type.
  EXPECT_EQ(static_cast<database_values_data_source_t&>(source).replied_msg_id, original);

  database_values_data_source_t const lonely(orphan, &store->oracle_manager);
  EXPECT_TRUE(lonely.get_values_for_key({ "##replied", "subject" }).empty());
  // 0 means that no replied message was found; the lookup then gives an empty list rather than the
  // values of the message itself.
  EXPECT_EQ(lonely.replied_msg_id, 0);
  EXPECT_TRUE(lonely.get_values_for_key(field_path_t{}).empty());
  EXPECT_TRUE(lonely.get_values_for_key({ "#thread-id" }).empty());
}

TEST_F(database_values_test, a_subpart_inherits_from_its_message_only_when_asked)
{
  int32_t const id = add(three_part_message);
  // id + 2 is the application part. It has no From of its own, so without the third argument
  // nothing is found and the root isn't asked.
  database_values_data_source_t const plain(id + 2, &store->oracle_manager);
  plist::dictionary_t extra;
  EXPECT_TRUE(plain.get_values_for_key_marking_inherited({ "from" }, &extra).empty());

  database_values_data_source_t const inheriting(id + 2, &store->oracle_manager, true);
  // The value comes from the root message, and extra receives the grey colour that marks it as
  // inherited.
  EXPECT_THAT(inheriting.get_values_for_key_marking_inherited({ "from" }, &extra), ElementsAre("Anna <anna@example.com>"));
  std::string colour;
  EXPECT_TRUE(plist::get_key_path(extra, "foregroundColor", colour));
  EXPECT_EQ(colour, "#7f7f7f");

  // Its own values are not greyed.
  plist::dictionary_t own;
  EXPECT_THAT(inheriting.get_values_for_key_marking_inherited({ "content-type", "type" }, &own), ElementsAre("application"));
  EXPECT_TRUE(own.empty());
  // A field no part up to the root has gives nothing.
  EXPECT_TRUE(inheriting.get_values_for_key({ "x-nowhere" }).empty());

  // The display asks through the base interface, as a header format string does.
  values_data_source_t const& base = inheriting;
  plist::dictionary_t attributes;
  EXPECT_THAT(base.get_values_and_attributes({ "from" }, nullptr, attributes), ElementsAre("Anna <anna@example.com>"));
  // Comparing the whole dictionary also shows that the base interface adds nothing beside the
  // colour.
  EXPECT_EQ(attributes, (plist::dictionary_t{ { "foregroundColor", "#7f7f7f" } }));
}

TEST_F(database_values_test, the_composer_reads_the_draft_first_and_the_store_second)
{
  int32_t const id = add("From: Anna <anna@example.com>\nTo: Old <old@example.org>\nSubject: Draft\n\nText.\n");
  std::shared_ptr<body_part_t> draft = store->body_part_ptr_for_msg(id, false);
  // The draft in memory and the stored column now differ, so the answer tells which was asked
  // first: New from the draft, Old from the column.
  draft->set_header("to", "New <new@example.org>");
  composer_values_data_source_t const source(draft.get(), &store->oracle_manager);
  EXPECT_THAT(source.get_values_for_key({ "to" }), ElementsAre("New <new@example.org>"));
  // The draft gives no value for #source, so the mailbox comes from the store.
  EXPECT_THAT(source.get_values_for_key({ "#source" }), ElementsAre(std::string(inbox)));
}

} // namespace
