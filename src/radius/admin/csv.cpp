/*
 * Formats CSV rows for exports. A cell starting with a formula character gets a leading quote
 * mark. It is then wrapped in double quotes, with inner quotes doubled, only when it holds a
 * comma, quote or line break. Rows end with CRLF.
 */
#include "radius/admin/csv.hpp"

namespace korvane::radius::admin {

std::string CsvCell(std::string_view text) {
  std::string v;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    v.push_back('\'');
  }
  v.append(text);
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char ch : v) {
    // Each inner quote is written twice: a"b becomes "a""b".
    if (ch == '"') q.push_back('"');
    q.push_back(ch);
  }
  q.push_back('"');
  return q;
}

std::string CsvRow(const std::vector<std::string>& cells) {
  std::string row;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) row.push_back(',');
    row += CsvCell(cells[i]);
  }
  row += "\r\n";
  return row;
}

}  // namespace korvane::radius::admin
