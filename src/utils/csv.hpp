#pragma once
// CSV for exports: RFC 4180 quoting, comma separator, LF line ends. Ours rather than a library's
// because exports must also defuse formula injection: a cell that a spreadsheet would evaluate
// (leading =, +, -, @, tab or carriage return) is prefixed with a single quote.
#include <string>
#include <string_view>
#include <vector>

namespace korvane::utils {

inline std::string CsvCell(std::string_view raw) {
  std::string v;
  if (!raw.empty() && std::string_view("=+-@\t\r").find(raw.front()) != std::string_view::npos) {
    v = "'";
  }
  v += raw;
  bool quote = !v.empty() && (v.find_first_of(",\"\r\n") != std::string::npos || v.front() == ' ' ||
                              v.front() == '\t');
  if (!quote) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Appends rows to a caller-owned buffer, which is written out once at the end.
class CsvWriter {
 public:
  explicit CsvWriter(std::string& out) : out_(out) {}
  void Row(const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out_ += ',';
      out_ += CsvCell(cells[i]);
    }
    out_ += '\n';
  }

 private:
  std::string& out_;
};

}  // namespace korvane::utils
