// Replies, forwards and redirections of stored messages, and the HTML of
// body parts for bundle commands. The controller chooses the sender from
// the messages answered or passed on (the parents), the Drafts mailbox, the
// flags, signature, quoted markup and security; the composition framework
// builds the message and the store keeps it as a draft that remembers its
// parents.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>
#include <controller/storable_message.h>

#include <composition/construct_reply.h>
#include <composition/message_history.h>
#include <composition/new_message_defaults.h>
#include <composition/redirection.h>
#include <composition/signatures.h>
#include <composition/store_history.h>
#include <composition/text_parts.h>
#include <display/generator.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/database_values.h>

#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/security_services.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>

namespace ks {

namespace {

using identity_t = identities_manager_t::identity_t;

constexpr char draft_flags[] = "\\Draft \\Seen";

// The security a reply (or forward) takes from the messages it answers,
// ranked: an encrypted parent outweighs a signed one.
int security_rank(std::string const& level)
{
  if(level == "signAndEncrypt" || level == "encrypt")
    return 2;
  return level == "sign" ? 1 : 0;
}

bool is_encrypted(std::string const& level)
{
  return security_rank(level) == 2;
}

// "##subpart": 1-based indexes separated by single dots ("2.1"); reading
// stops at a 0 or at anything that is not a number. Returned 0-based.
std::vector<size_t> subpart_path(std::string const& text)
{
  std::vector<size_t> path;
  size_t position = 0;
  while(position < text.size() && text[position] >= '0' && text[position] <= '9')
  {
    size_t number = 0;
    while(position < text.size() && text[position] >= '0' && text[position] <= '9')
    {
      number = number * 10 + size_t(text[position] - '0');
      ++position;
      if(number > 1'000'000)
        return path; // no message has that many parts
    }
    if(number == 0)
      break;
    path.push_back(number - 1);
    if(position < text.size() && text[position] == '.')
      ++position;
  }
  return path;
}

std::set<std::string> as_set(ks::flat_set<std::string> const& addresses)
{
  return std::set<std::string>(addresses.begin(), addresses.end());
}

std::vector<body_part_t*> raw_pointers(reply::messages_t const& parents)
{
  std::vector<body_part_t*> result;
  for(auto const& parent : parents)
    result.push_back(parent.get());
  return result;
}

// A redirection keeps the original's raw text; its Resent- fields live only
// in the model until it is written out.
std::shared_ptr<body_part_t> storable(std::shared_ptr<body_part_t> const& built)
{
  bool const resent_block = built && std::any_of(built->updated_headers.begin(), built->updated_headers.end(),
    [](std::string const& name) { return name.starts_with("resent-"); });
  return storable_message(built, resent_block);
}

// Adds a built message inside the caller's scope; 0 when it cannot be stored.
int32_t add_built(database_t& store, std::shared_ptr<body_part_t> const& message, database::add_options_t options)
{
  if(!message)
    return 0;
  int32_t const id = store.coalesced_add_message(storable(message), options);
  return id > 0 ? id : 0;
}

bool derive_identity_of_passed_on_messages()
{
  return vez::defaults::get_bool("KsForwardingDeriveIdentityFromRecipient", true)
    && !vez::defaults::get_bool("KsNeverDeriveSenderBasedOnRecipient");
}

// An encrypted message is quoted and passed on as the user reads it: its
// decrypted text, which the viewer adds to the loaded tree when it shows
// the message. A reply made without showing it first (the headless core, a
// rule) decrypts here in the same way; a message the user cannot decrypt
// stays as it is.
void decrypt_for_quoting(database_t& store, int32_t id, body_part_t& root)
{
  if(!is_encrypted(root.get_security_level()) || !vez::defaults::get_bool("KsSecurityProtocolsEnabled", true))
    return;
  database::add_options_t const add_options =
    vez::defaults::get_bool("KsIndexDecryptedMessages", false) ? database::add_none : database::no_indexing;
  store.prepare_body_part_for_viewing(id, analyze::kDecrypt | analyze::kRecurse, add_options,
    [](int, details::details_t, auto const&) { });
}

// The root parts of the stored messages among `ids`, in order, decrypted
// when they are encrypted, each descended along the subpart path as far as
// it leads.
reply::messages_t parents_of(database_t& store, std::vector<int32_t> const& ids, std::vector<size_t> const& path)
{
  reply::messages_t parents;
  for(int32_t const id : ids)
  {
    if(!store.is_root_body_part(id))
    {
      std::fprintf(stderr, "Warning: Message %d is not stored; it is left out.\n", id);
      continue;
    }
    std::shared_ptr<body_part_t> const root = store.body_part_ptr_for_msg(id, false);
    decrypt_for_quoting(store, id, *root);
    // Every part of the tree gets its stored id before one is picked.
    store.update_subpart_ids(root.get());
    body_part_t* part = root.get();
    for(size_t const index : path)
    {
      part->decode_body();
      if(index >= part->num_subparts())
        break;
      part = &part->subpart(index);
    }
    // The subpart lives inside the root: share the root's ownership.
    parents.push_back(std::shared_ptr<body_part_t>(root, part));
  }
  return parents;
}

// Replies (and forwards) to protected mail stay protected by default: the
// strongest protection among all parents decides, so one encrypted message
// among several is enough, and its protocol is the one proposed.
void apply_security_of_parents(composition::headers_t& parameters, reply::messages_t const& parents, bool forwarding)
{
  bool const sign_if_signed = vez::defaults::get_bool("KsSignIfRepliedMessageSigned");
  bool const encrypt_if_encrypted = vez::defaults::get_bool("KsSignAndEncryptIfRepliedMessageEncrypted", true);
  bool const openpgp = vez::defaults::get_bool("KsOpenPGPEnabled");
  bool const smime = vez::defaults::get_bool("KsSMIMEEnabled");
  if(!(sign_if_signed || encrypt_if_encrypted) || !(openpgp || smime) || parents.empty())
    return;

  std::string level = "none";
  body_part_t* strongest = nullptr;
  for(auto const& parent : parents)
  {
    std::string const own = parent->get_security_level();
    if(security_rank(own) > security_rank(level))
    {
      level = own;
      strongest = parent.get();
    }
  }
  // A forward passes the parents' text on: only their encryption is kept.
  if(!strongest || (forwarding && !is_encrypted(level)))
    return;

  if(level == "encrypt")
    level = "signAndEncrypt";
  if(sign_if_signed)
  {
    if(level == "signAndEncrypt" && !encrypt_if_encrypted)
      level = "sign";
    replace_all(parameters, "#security", level);
  }
  else if(level == "signAndEncrypt")
  {
    replace_all(parameters, "#security", level);
  }

  std::string const security = composition::first_value(parameters, "#security");
  if(!has_header_value(security) || security == "none")
    return;
  std::string protocol = strongest->get_security_protocol();
  if(protocol == "Unknown")
    return;
  if(protocol == "OpenPGP (inlined)")
    protocol = "OpenPGP";
  if(protocol == "OpenPGP" && !openpgp)
    protocol = "S/MIME";
  else if(protocol == "S/MIME" && !smime)
    protocol = "OpenPGP";
  replace_all(parameters, "#security-protocol", protocol);
}

} // namespace

// --- replies -------------------------------------------------------------------

void controller_t::reply_to_messages(std::vector<int32_t> const& ids, reply::options options,
  std::optional<reply::parameters_t> const& request, reply::message_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const timer("Construct reply");
  composition::headers_t const no_parameters;
  composition::headers_t const& given = request ? request->headers() : no_parameters;

  std::vector<size_t> path;
  if(std::string const subpart = composition::first_value(given, "##subpart"); has_header_value(subpart))
    path = subpart_path(subpart);
  reply::messages_t const parents = parents_of(*database, ids, path);
  if(parents.empty())
  {
    // A reply answers something: nothing is built for ids none of which is stored.
    if(completion)
      completion(nullptr);
    return;
  }

  identities_manager_t& identities = *identities_manager;
  identity_t const* identity = nullptr;
  ks::flat_set<std::string> own_addresses;
  std::vector<std::string> recipients;
  std::string name;
  std::string address;
  if(std::string const from = composition::first_value(given, "from"); has_header_value(from))
  {
    std::string normalized;
    if((identity = identities.identity_for_from_string(from, normalized)))
    {
      name = composition::field_value("from.name", normalized);
      address = composition::field_value("from.address", normalized);
    }
  }
  if(!identity)
    identity = derive_identity(raw_pointers(parents), own_addresses, recipients, name, address);
  if(has_header_value(address) && !address.empty())
    own_addresses.insert(text::lowercase(address));

  // A reply to a message the user sent goes to that message's recipients.
  if(!given.count("to") && parents.size() == 1)
  {
    for(std::string const& recipient : recipients)
    {
      if(identities.identity_for_from_string(recipient))
        continue;
      std::string normalized;
      if(identity_t const* sender = identities.identity_for_from_string(parents.front()->get_header("from", no_header_value), normalized))
      {
        options |= reply::kFollowUp;
        identity = sender;
        name = composition::field_value("from.name", normalized);
        address = composition::field_value("from.address", normalized);
      }
      break;
    }
  }

  composition::headers_t parameters = parameters_for_from(name, address);
  parameters.emplace("#flags", draft_flags);
  parameters.emplace("#source", drafts_mailbox_of_identity(identity));
  for(auto const& [key, value] : given)
    parameters.emplace(key, value);

  if(!(options & reply::kHeadersOnly))
  {
    std::vector<body_part_t*> const parts = raw_pointers(parents);
    parameters.emplace("#quoted-markup", composition::markup_language(parts, scripts_manager.get()));
    composition::store_history_t history(*database);
    signatures::manager_t& signatures = *get_signatures_manager();
    // The signature rules look at the address the reply goes to.
    if(options & reply::kFollowUp)
    {
      if(!recipients.empty())
      {
        parameters.emplace("to", recipients.front());
        signatures.setup_signature(parameters, composition::kReply, -1, history);
        parameters.erase("to");
      }
    }
    else
    {
      for(auto const& parent : parents)
      {
        std::string answered = parent->get_header("reply-to.split", no_header_value);
        if(!has_header_value(answered))
          answered = parent->get_header("from", no_header_value);
        if(!has_header_value(answered))
          continue;
        bool const temporary = !given.count("to");
        if(temporary)
          parameters.emplace("to", answered);
        signatures.setup_signature(parameters, composition::kReply, -1, history);
        if(temporary)
          parameters.erase("to");
        break;
      }
    }
    security::setup(history, parameters, composition::kReply, -1);
    apply_security_of_parents(parameters, parents, false);
  }

  std::string const stylesheet = stylesheet_for_signature_uuid(composition::first_value(parameters, "#signature-uuid"));
  reply::parameters_t assembled = reply::parameters_t::from_application(std::move(parameters));
  reply::construct_reply(parents, assembled, as_set(own_addresses), options, scripts_manager.get(), stylesheet,
    [completion = std::move(completion)](std::shared_ptr<body_part_t> const& message) {
      if(completion)
        completion(message);
    });
}

void controller_t::construct_reply_to_messages(std::vector<int32_t> const& ids, reply::options options,
  std::optional<reply::parameters_t> const& parameters, new_message_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  std::weak_ptr<controller_t> const weak = weak_from_this();
  reply_to_messages(ids, options, parameters,
    [weak, ids, completion = std::move(completion)](std::shared_ptr<body_part_t> const& message) {
      std::shared_ptr<controller_t> const self = weak.lock();
      if(!self)
        return;
      int32_t id = 0;
      {
        database::coalesce_t const scope(*self->database, "construct_reply_to_messages");
        id = add_built(*self->database, message, database::temporary);
        if(id > 0)
          self->database->update_draft_dependencies(id, ids);
      }
      if(completion)
        completion(id);
    });
}

void controller_t::reply_messages(id_set_t const& ids, reply::options options, reply::parameters_t const& parameters,
  std::function<void(id_set_t const&)> completion)
{
  KS_MAIN_THREAD_ONLY();
  struct collected_t {
    size_t expected = 0;
    std::vector<std::shared_ptr<body_part_t>> replies;
    std::string send_later;
    std::function<void(id_set_t const&)> completion;
  };
  auto const collected = std::make_shared<collected_t>();
  collected->expected = ids.size();
  collected->send_later = composition::first_value(parameters.headers(), "#send-later-string");
  collected->completion = std::move(completion);

  std::weak_ptr<controller_t> const weak = weak_from_this();
  auto const store_all = [weak, collected] {
    id_set_t made;
    if(std::shared_ptr<controller_t> const self = weak.lock())
    {
      database::coalesce_t const scope(*self->database, "reply_messages");
      for(auto const& reply : collected->replies)
      {
        int32_t const id = add_built(*self->database, reply, database::temporary);
        if(id <= 0)
          continue;
        if(has_header_value(collected->send_later))
          self->database->set_header(id, "#send-later-string", collected->send_later);
        made.insert(id);
      }
    }
    if(collected->completion)
      collected->completion(made);
  };
  if(ids.empty())
  {
    store_all();
    return;
  }
  for(int32_t const id : ids)
  {
    reply_to_messages({ id }, options, parameters, [collected, store_all](std::shared_ptr<body_part_t> const& message) {
      // An id that gave no reply still counts, so the completion comes.
      if(message)
        collected->replies.push_back(message);
      if(--collected->expected == 0)
        store_all();
    });
  }
}

// --- forwards ------------------------------------------------------------------

void controller_t::construct_forwarding_of_messages(std::vector<int32_t> const& ids, reply::options options,
  std::string const& recipient, new_message_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  bool const addressed = is_present(recipient);
  if(ids.size() == 1)
  {
    std::string shown;
    std::string const key = forwarding_loop_key(*database, ids.front(), shown);
    if(!forwarding_guard.admit(key, addressed))
    {
      std::fprintf(stderr, "Warning: Forwarding loop detected (%s)\n", text::visible_controls(shown).c_str());
      if(completion)
        completion(0);
      return;
    }
  }

  reply::messages_t const parents = parents_of(*database, ids, { });
  std::vector<body_part_t*> const parts = raw_pointers(parents);
  ks::flat_set<std::string> own_addresses;
  std::vector<std::string> recipients{ addressed ? recipient : std::string(no_header_value) };
  std::string name;
  std::string address;
  identity_t const* const identity = derive_identity(parts, own_addresses, recipients, name, address);

  composition::headers_t parameters = parameters_for_from(name, address);
  parameters.emplace("#flags", draft_flags);
  parameters.emplace("#source", drafts_mailbox_of_identity(identity));
  if(addressed)
    parameters.emplace("to", recipient);
  if(!parents.empty())
    parameters.emplace("#forwarding", "yes");
  parameters.emplace("#quoted-markup", composition::markup_language(parts, scripts_manager.get()));

  composition::store_history_t history(*database);
  get_signatures_manager()->setup_signature(parameters, composition::kForwarding, -1, history);
  security::setup(history, parameters, composition::kForwarding, -1);
  // Decrypted text is not passed on in clear unless the user says so.
  apply_security_of_parents(parameters, parents, true);

  std::string const stylesheet = stylesheet_for_signature_uuid(composition::first_value(parameters, "#signature-uuid"));
  reply::parameters_t assembled = reply::parameters_t::from_application(std::move(parameters));
  std::weak_ptr<controller_t> const weak = weak_from_this();
  reply::construct_reply(parents, assembled, as_set(identities_manager->get_all_addresses()), options,
    scripts_manager.get(), stylesheet,
    [weak, ids, addressed, completion = std::move(completion)](std::shared_ptr<body_part_t> const& message) {
      std::shared_ptr<controller_t> const self = weak.lock();
      if(!self)
        return;
      database_t& store = *self->database;
      int32_t id = 0;
      {
        database::coalesce_t const scope(store, "construct_forwarding_of_messages");
        // A forward with a recipient (a rule's) can go out without a composer.
        id = add_built(store, message, addressed ? database::add_none : database::temporary);
        if(id > 0)
        {
          store.update_draft_dependencies(id, ids);
          if(derive_identity_of_passed_on_messages())
            store.set_header(id, "#derive-identity", "yes");
          store.set_header(id, "#derive-bcc", "yes");
        }
      }
      if(completion)
        completion(id);
    });
}

// --- redirections --------------------------------------------------------------

void controller_t::construct_redirection_of_message(int32_t message_id, std::string const& recipient,
  new_message_completion_t completion)
{
  KS_MAIN_THREAD_ONLY();
  bool const addressed = is_present(recipient);
  if(!database->is_root_body_part(message_id))
  {
    std::fprintf(stderr, "Warning: Message %d is not stored; nothing is redirected.\n", message_id);
    if(completion)
      completion(0);
    return;
  }
  std::string shown;
  std::string const key = redirection_loop_key(*database, message_id, shown);
  if(!redirection_guard.admit(key, addressed))
  {
    std::fprintf(stderr, "Warning: Redirection loop detected (%s)\n", text::visible_controls(shown).c_str());
    if(completion)
      completion(0);
    return;
  }

  reply::messages_t const parents = parents_of(*database, { message_id }, { });
  body_part_t& parent = *parents.front();
  ks::flat_set<std::string> own_addresses;
  std::vector<std::string> recipients;
  if(addressed)
    recipients.push_back(recipient);
  std::string name;
  std::string address;
  identity_t const* const identity = derive_identity({ &parent }, own_addresses, recipients, name, address);

  composition::headers_t parameters = parameters_for_from(name, address);
  parameters.emplace("#flags", draft_flags);
  parameters.emplace("#source", drafts_mailbox_of_identity(identity));
  if(addressed)
    parameters.emplace("to", recipient);

  std::shared_ptr<body_part_t> const redirection = reply::construct_redirection(parent, parameters);

  database_t& store = *database;
  int32_t id = 0;
  {
    database::coalesce_t const scope(store, "construct_redirection_of_message");
    id = add_built(store, redirection, addressed ? database::add_none : database::temporary);
    if(id > 0)
    {
      store.update_draft_dependencies(id, { message_id });
      if(derive_identity_of_passed_on_messages())
        store.set_header(id, "#derive-identity", "yes");
    }
  }
  if(completion)
    completion(id);
}

// --- HTML for bundle commands --------------------------------------------------

void controller_t::generate_html(std::vector<body_part_t*> const& parts, std::back_insert_iterator<std::string> output)
{
  KS_MAIN_THREAD_ONLY();
  database_values_data_source_generator_t values(&database->oracle_manager, 0);
  html::generator_t generator;
  generator.printing = true;
  generator.values_generator = &values;
  generator.event_callback = scripts_manager.get();
  // Parts completed after the run are not asked for here.
  generator.update_callback = [](mime::part_ptr_t const&) { };
  for(body_part_t* part : parts)
  {
    if(!part)
      continue;
    for(mime::part_ptr_t const& piece : generator.run(*part))
      std::copy(piece->html.begin(), piece->html.end(), output);
  }
}

} // namespace ks
