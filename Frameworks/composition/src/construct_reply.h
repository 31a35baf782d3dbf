#pragma once
// Every new message the controller starts from stored messages or from
// parameters alone: replies to the sender, to all and to a list, follow-ups,
// inline forwards, forwards that attach the messages, and new messages from
// mailto-style parameters. The composer text gets the quoted or forwarded
// messages with their attribution lines or header blocks, the signature, the
// caret and the embedded HTML segments; the message body is generated from
// it, with its HTML alternative, and handed to the completion.
#include <composition/copies.h>
#include <composition/message_history.h>
#include <composition/reply_headers.h>
#include <composition/reply_options.h>

#include <set>
#include <string>
#include <string_view>

class event_callback_t;

namespace reply {

// The parameters of a new message: lower-case keys ("to", "subject",
// "##body", "attachment-url", "#security", ...) to values. Some keys act on
// local files ("attachment-url" attaches a file, "temporary-attachment-url"
// also deletes it) or set pseudo-headers ("#" keys), so they may come only
// from the application itself. Parameters are therefore made either from a
// URL, through the mailto reader and its trust argument (an untrusted URL
// keeps none of those keys), or from what the application assembled.
class parameters_t {
public:
  static parameters_t from_url(std::string_view url, bool trusted);
  // Parameters from any other outside caller (a script, a rule's request,
  // another program): kept as an untrusted URL's would be.
  static parameters_t from_untrusted(composition::headers_t const& headers);
  // The controller's own parameters (signature, pseudo-headers, files the
  // user chose); never text that came from outside.
  static parameters_t from_application(composition::headers_t headers);

  composition::headers_t& headers() { return _headers; }
  composition::headers_t const& headers() const { return _headers; }

private:
  explicit parameters_t(composition::headers_t headers) : _headers(std::move(headers)) { }
  composition::headers_t _headers;
};

// `messages` are the input messages (root parts), in order; a reply needs at
// least one. The parameters are extended in place ("#selected-range",
// "#cc", "#reply-type", "#markup-alternative", "#send-later-string") before
// their "#" keys become pseudo-headers of the new message. `own_addresses`
// (lower case) are never added as further recipients. `completion` is called
// once, possibly after the call returned.
void construct_reply(messages_t const& messages, parameters_t& parameters, std::set<std::string> const& own_addresses,
                     options options, event_callback_t* callback, std::string const& stylesheet,
                     message_completion_t completion);

// "Re: " or "Fwd: ", the common list tag in brackets, and the subject texts
// of the messages (without prefixes and tags), each once, joined by "; ".
std::string reply_subject(messages_t const& messages, bool reply);

} // namespace reply
