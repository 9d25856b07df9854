/*
 * Console I/O for an interactive dialogue. Output is written with retries. Input is buffered and
 * split into lines by a polling loop that checks the interruption callback between waits. Hidden
 * input runs inside a scoped echo guard. DisplayWidth decodes UTF-8 with Next and checks each
 * character against the two range tables.
 */
#include "database/wizard_console.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace korvane::database {
namespace {

// How often a blocked read looks at the interruption flag.
constexpr int kPollMillis = 100;
constexpr size_t kReadChunk = 4096;

struct Range {
  char32_t first, last;
};

// Wide and full-width blocks (CJK ideographs, kana, Hangul, full-width forms, CJK punctuation,
// the common emoji blocks).
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// Ranges that DisplayWidth counts as zero columns; they are checked before kWide.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

bool In(char32_t c, const auto& ranges) {
  for (const auto& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at `i`; an invalid byte is taken as one character of its own.
char32_t Next(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Length comes from the lead byte as UTF-8 defines it: under 0x80 one byte, 110xxxxx two,
  // 1110xxxx three, 11110xxx four. A continuation byte or any other byte gives 0 and is handled as
  // a lone byte.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  // Keeps the payload bits of the lead byte. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    // A bad continuation byte consumes only the lead byte; the bytes after it are decoded afresh
    // on the next call.
    if ((cont & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  i += len;
  return c;
}

// Clears echo for its own lifetime. If either terminal call fails it stays inactive, and the
// destructor leaves the settings alone.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = Next(text, i);
    // Example: three ASCII letters, one kWide character and one kZero mark give 1+1+1+2+0 = 5.
    if (In(c, kZero)) continue;
    width += In(c, kWide) ? 2 : 1;
  }
  return width;
}

std::string PadToWidth(std::string_view text, size_t width) {
  std::string out(text);
  size_t have = DisplayWidth(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

WizardConsole::WizardConsole(int in_fd, int out_fd, std::function<bool()> interrupted)
    : in_fd_(in_fd), out_fd_(out_fd), interrupted_(std::move(interrupted)) {}

bool WizardConsole::Interrupted() { return interrupted_ && interrupted_(); }

// write may accept only part of the text. EINTR retries; any other error gives up on the rest.
void WizardConsole::Print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(out_fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

WizardConsole::Read WizardConsole::ReadLine(std::string& line) {
  for (;;) {
    // Checked first, so an interruption wins even over a line that is already buffered.
    if (Interrupted()) return Read::interrupted;
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Read::line;
    }
    if (closed_) {
      if (buffer_.empty()) return Read::end;
      line = std::move(buffer_);
      buffer_.clear();
      return Read::line;
    }
    pollfd p{in_fd_, POLLIN, 0};
    // The timeout bounds how long an interruption goes unseen; a timeout or EINTR loops back to
    // that check.
    int ready = ::poll(&p, 1, kPollMillis);
    if (ready < 0 && errno != EINTR) {
      closed_ = true;
      continue;
    }
    if (ready <= 0) continue;
    char chunk[kReadChunk];
    ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      closed_ = true;
    } else if (n == 0) {
      closed_ = true;
    } else {
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
}

WizardConsole::Read WizardConsole::ReadHidden(std::string_view prompt, std::string& line) {
  // Stays end when echo could not be turned off, and then nothing is read.
  Read r = Read::end;
  {
    // Echo goes off before the prompt appears, so nothing typed after it is ever shown.
    EchoOff quiet(in_fd_);
    Print(prompt);
    // Without a terminal there is no way to hide what is typed; refuse instead of echoing.
    if (quiet.active()) r = ReadLine(line);
  }
  // Printed once echo is restored, to end the line that the unechoed Enter left open.
  Print("\n");
  return r;
}

}  // namespace korvane::database
