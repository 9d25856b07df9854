#pragma once
// CSV for exports: RFC 4180 quoting, and cells that a spreadsheet would run as a formula
// (leading "=", "+", "-", "@", tab or carriage return) are prefixed with "'".
#include <string>
#include <string_view>
#include <vector>

namespace korvane::radius::admin {

std::string CsvCell(std::string_view text);
std::string CsvRow(const std::vector<std::string>& cells);

}  // namespace korvane::radius::admin
