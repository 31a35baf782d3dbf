#pragma once
// What gives an outgoing message its identity: Message-IDs and Content-IDs,
// and the judgement whether a reply's subject still fits the message it
// answers. The Date and Message-ID fields themselves are written by
// `body_part_t::touch` and `reset_date` (body_part.h).
#include <string>

// A new id for a Message-ID or Content-ID (without angle brackets): an
// upper-case UUID, "@", and the domain of the From value's address. A domain
// that is no RFC 5322 dot-atom is replaced by `fallback_message_id_domain`
// after a warning.
std::string create_message_id(std::string const& from);

inline constexpr char const* fallback_message_id_domain = "kestrion.invalid";

// Whether the reply's subject is a reasonable change of the answered one:
// the same topic (ignoring prefixes, letter case and spacing) that keeps a
// reply prefix when the answered subject had one, or a new topic that names
// the old one after "was:". A missing or empty answered subject accepts
// anything.
bool reasonable_subject_change(std::string const& answered, std::string const& reply);
