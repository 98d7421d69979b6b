// Code-point views of file names and paths, which may hold bytes that are not UTF-8: the
// deterministic entry order of the walk and the order of reported paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellor_tessel/core/paths.hpp"

namespace pellor_tessel::scan {

// Code points of the bytes: each well-formed UTF-8 sequence gives its code point, each byte
// that cannot be decoded gives U+DC00 + byte (U+DC80..U+DCFF), so every byte string has
// exactly one code-point form and distinct strings have distinct forms.
std::u32string decode_code_points(std::string_view bytes);
// Unicode full case folding of the code points (ß -> ss, the fi ligature -> fi); the
// stand-ins of undecodable bytes fold to themselves.
std::u32string fold_case(std::u32string_view code_points);
// Compares two byte strings by their code-point forms (<0, 0, >0).
int compare_code_points(std::string_view a, std::string_view b);
// Sorts directory entry names by (case-folded name, name), both by code points.
void sort_entry_names(std::vector<std::string>& names);
// The text cut to its first max_chars characters (an undecodable byte counts as one), never
// splitting a UTF-8 sequence.
std::string cut_characters(std::string_view text, std::size_t max_chars);

// Records (anything with a `path`) in the order of reports: by the case-normalised form of
// their paths by code points, then by tie; stable, each sort key computed once. Moves the
// records out of `records`.
template <typename Record, typename Tie>
std::vector<Record> sorted_by_path(std::vector<Record>& records, Tie tie) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    keys.emplace_back(case_normalized(records[i].path), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const int c = compare_code_points(a.first, b.first);
    if (c != 0) return c < 0;
    return tie(records[a.second], records[b.second]);
  });
  std::vector<Record> out;
  out.reserve(records.size());
  for (const auto& key : keys) out.push_back(std::move(records[key.second]));
  return out;
}

}  // namespace pellor_tessel::scan
