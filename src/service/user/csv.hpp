#pragma once
// A strict RFC 4180 reader for user imports. Ours rather than a library's because the import
// contract is narrow and exact: comma separator, double-quote quoting with "" as an escaped
// quote, CRLF or LF line ends, blank lines skipped, and every record as wide as the first. Any
// deviation is an error for the whole file so that nothing is half-imported.
#include "utils/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::user {

using CSVRecord = std::vector<std::string>;

struct CSVLine {
  size_t line = 0;  // 1-based line of the file where the record starts
  CSVRecord fields;
};

// Parses the whole text. Errors (kind invalid) name the line and column of the fault:
// "line 3, column 5: bare quote in unquoted field", "line 2: quoted field not closed",
// "line 4, column 7: unexpected character after closing quote",
// "line 5: wrong number of fields (6, expected 5)".
Result<std::vector<CSVLine>> ParseCSV(std::string_view text);

}  // namespace korvane::service::user
