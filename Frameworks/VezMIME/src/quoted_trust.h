#pragma once
// Whether the quoted text of a message being composed may be read as Markdown
// together with the rest. Quoted text from an earlier message is someone
// else's: read as Markdown it could say things its author never wrote, so it
// is trusted only when it is known to be Markdown or to be the user's own.
class body_part_t;
struct text_body_t;

// The first rule that applies decides: the part's "#quoted-markup" is
// "markdown" (true) or "none" (false); the part's markup is "markdown" (true);
// the message refers to no earlier one, no References field (true); no
// attribute run of `body` carries HTML (false); a run is embedded HTML,
// "KsHTMLSegmentUUID" (false); otherwise true.
bool derive_trust_quoted(body_part_t& part, text_body_t const& body);
