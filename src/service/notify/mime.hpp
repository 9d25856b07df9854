#pragma once
// Internet message builders: one HTML part, or multipart/mixed with an optional
// multipart/related block for inline images. Header values and addresses are checked here, so
// nothing the caller passes can add a header line.
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::notify {

struct Attachment {
  std::string Name;
  std::string MimeType;
  std::string Data;
  bool Inline = false;
  std::string ContentID;  // without angle brackets; may be empty
};

// RFC 2047 "Q" encoded words with the charset label "utf-8", at most 75 characters each,
// separated by single spaces. `phrase` restricts literal characters to those allowed inside a
// display name.
std::string EncodeWords(std::string_view text, bool phrase);

// Trimmed header text: empty stays empty, printable ASCII stays as is, anything else becomes
// encoded words.
std::string EncodeHeader(std::string_view text);

// Quoted-printable body (RFC 2045): CRLF line ends, soft breaks keep lines at 76 characters.
std::string EncodeQuotedPrintable(std::string_view body);

// Domain of the sender address for Message-ID, "localhost" unless it splits into exactly two
// pieces at "@" with a non-empty second piece.
std::string SanitizeMessageIDDomain(std::string_view sender);

// "Mon, 02 Jan 2006 15:04:05 -0700" in the process's local time zone.
std::string FormatRfc5322Date(TimePoint t);

struct MessageHeader {
  std::string_view from_name;
  std::string_view from_address;
  std::string_view to;
  std::string_view subject;
};

Result<std::string> BuildMessage(const Clock& clock, const MessageHeader& header,
                                 std::string_view html_body);
Result<std::string> BuildMessageWithAttachments(const Clock& clock, const MessageHeader& header,
                                                std::string_view html_body,
                                                const std::vector<Attachment>& attachments);

}  // namespace korvane::service::notify
