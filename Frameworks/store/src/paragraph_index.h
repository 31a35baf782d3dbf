#pragma once
// The paragraph index of body search: the paragraphs of a part's text, each
// as one value of the column "#unquoted" (text written by the sender) or
// "#quoted" (lines starting with ">"), with copies folded for search
// (search_folding.h) in the "#lc" companions when the store keeps them.
//
// An unquoted paragraph runs over consecutive lines until an empty line or a
// quoted line; a quoted one is one line, without its ">" prefix and leading
// blanks. Trailing blanks are dropped, inner line feeds kept.
//
// The work per part is bounded by four user defaults, read once per process:
// "KsMaximumTextLinesIndexed" (1000: paragraphs are read while their counter,
// from 0, is not greater), "KsMaximumTextParagraphSizeIndexed" (4096 bytes: a
// longer paragraph is skipped), "KsMaximumTotalSizeIndexed" (40000 bytes:
// indexing stops after the paragraph that passes it) and
// "KsMaximumQuoteLevelIndexed" (256: indexing stops at a deeper quote).
//
// Values are added without notification: the part is new, and the sets tell
// the queries.
#include <cstdint>
#include <string>

class oracle_manager_t;

void add_paragraphs_to_database(int32_t id, oracle_manager_t& manager, char const* first, char const* last);
void add_paragraphs_to_database(int32_t id, oracle_manager_t& manager, std::string::const_iterator first,
  std::string::const_iterator last);
