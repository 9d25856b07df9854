#pragma once
// The terminal the setup wizard talks through: prompts, line input, hidden input, and an
// interruption check while it waits, so Ctrl-C ends the dialogue instead of leaving it blocked
// in a read (the signal itself is taken by the process's signal watcher).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::database {

// Columns `text` (UTF-8) takes on a terminal: East Asian wide and full-width characters count
// two, combining marks and variation selectors none, everything else one.
size_t DisplayWidth(std::string_view text);
// `text` followed by spaces up to `width` columns (unchanged when already as wide or wider).
std::string PadToWidth(std::string_view text, size_t width);

bool IsTerminal(int fd);

class WizardConsole {
 public:
  enum class Read { line, end, interrupted };

  // Reads `in_fd` and writes `out_fd`. `interrupted` is asked while waiting for input and while
  // connecting; once it says true every read returns Read::interrupted.
  WizardConsole(int in_fd, int out_fd, std::function<bool()> interrupted);

  void Print(std::string_view text);
  // One line without its line end. At the end of input a last unterminated line is returned
  // first, then Read::end.
  Read ReadLine(std::string& line);
  // Prints `prompt` and reads a line with echo off, then prints a line feed. The terminal
  // settings are put back on every way out. Read::end also when the input is not a terminal.
  Read ReadHidden(std::string_view prompt, std::string& line);
  bool Interrupted();

 private:
  int in_fd_;
  int out_fd_;
  std::function<bool()> interrupted_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace korvane::database
