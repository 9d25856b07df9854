/*
 * Reads CSV text with a single cursor, keeping the current line and that line's start so that
 * errors can give a 1-based line and column. Each record is a run of quoted or unquoted fields
 * split by commas, and blank lines are skipped. The first error ends the parse and returns no
 * records.
 */
#include "service/user/csv.hpp"

namespace korvane::service::user {

namespace {

std::string At(size_t line, size_t column, std::string_view what) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
         std::string(what);
}

}  // namespace

Result<std::vector<CSVLine>> ParseCSV(std::string_view text) {
  // Spreadsheet exports often start with a byte-order mark; it is not part of the first field.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  std::vector<CSVLine> records;
  size_t i = 0;
  size_t line = 1;
  size_t line_start = 0;
  const size_t n = text.size();

  // The end of the text counts as a line end. A CR counts only as the first half of CRLF; a lone
  // CR is not a line end.
  auto at_line_end = [&](size_t p) {
    return p >= n || text[p] == '\n' || (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n');
  };
  // Steps past a CR, an LF or a CRLF, then moves the line count and the line start past it.
  auto skip_line_end = [&](size_t& p) {
    if (p < n && text[p] == '\r') ++p;
    if (p < n && text[p] == '\n') ++p;
    ++line;
    line_start = p;
  };

  while (i < n) {
    if (at_line_end(i)) {  // a blank line carries no record
      skip_line_end(i);
      continue;
    }
    CSVLine rec;
    rec.line = line;
    while (true) {
      std::string field;
      if (i < n && text[i] == '"') {
        // A quoted field may span lines, so this keeps the line where it opened; an unclosed field
        // is reported there.
        const size_t open_line = line;
        ++i;
        bool closed = false;
        while (i < n) {
          char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          // A newline inside quotes stays in the field but still advances the line count, so
          // columns reported later remain right.
          if (c == '\n') {
            ++line;
            line_start = i + 1;
          }
          field.push_back(c);
          ++i;
        }
        if (!closed) {
          return Fail(
              Error::Invalid("line " + std::to_string(open_line) + ": quoted field not closed"));
        }
        if (!(at_line_end(i) || text[i] == ',')) {
          return Fail(Error::Invalid(
              At(line, i - line_start + 1, "unexpected character after closing quote")));
        }
      } else {
        while (!at_line_end(i) && text[i] != ',') {
          if (text[i] == '"') {
            return Fail(
                Error::Invalid(At(line, i - line_start + 1, "bare quote in unquoted field")));
          }
          // A lone CR inside a field is neither a line end nor allowed text in RFC 4180.
          if (text[i] == '\r') {
            return Fail(Error::Invalid(At(line, i - line_start + 1, "bare carriage return")));
          }
          field.push_back(text[i]);
          ++i;
        }
      }
      rec.fields.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        ++i;
        continue;  // a comma at the line end leaves one more (empty) field
      }
      break;
    }
    // Every record, the header included, is compared with the first one. With 5 fields in the
    // first record, a later record of 6 gives "wrong number of fields (6, expected 5)".
    if (!records.empty() && rec.fields.size() != records.front().fields.size()) {
      return Fail(Error::Invalid("line " + std::to_string(rec.line) + ": wrong number of fields (" +
                                 std::to_string(rec.fields.size()) + ", expected " +
                                 std::to_string(records.front().fields.size()) + ")"));
    }
    records.push_back(std::move(rec));
    // Fields end only at a comma, which loops, or at a line end, so i now sits on a line end.
    if (i < n) skip_line_end(i);
  }
  return records;
}

}  // namespace korvane::service::user
