#pragma once
// The RADIUS packet codec (RFC 2865, RFC 2866, Message-Authenticator of RFC 3579). Pure functions
// over one packet: no state, no I/O, safe on any number of threads.
#include "utils/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::radius {

inline constexpr size_t kHeaderLength = 20;
inline constexpr size_t kMaxPacketLength = 4096;
inline constexpr size_t kMaxAttributeValue = 253;

enum class Code : uint8_t {
  AccessRequest = 1,
  AccessAccept = 2,
  AccessReject = 3,
  AccountingRequest = 4,
  AccountingResponse = 5,
  AccessChallenge = 11,
  StatusServer = 12,
  StatusClient = 13,
};

// "Access-Request", ... ; "Unknown" for values without a name.
std::string_view String(Code code);

enum AttributeType : uint8_t {
  AttrUserName = 1,
  AttrUserPassword = 2,
  AttrCHAPPassword = 3,
  AttrNASIPAddress = 4,
  AttrNASPort = 5,
  AttrServiceType = 6,
  AttrFramedProtocol = 7,
  AttrFramedIPAddress = 8,
  AttrFramedIPNetmask = 9,
  AttrFramedRouting = 10,
  AttrFilterId = 11,
  AttrFramedMTU = 12,
  AttrFramedCompression = 13,
  AttrLoginIPHost = 14,
  AttrLoginService = 15,
  AttrLoginTCPPort = 16,
  AttrReplyMessage = 18,
  AttrCallbackNumber = 19,
  AttrCallbackId = 20,
  AttrFramedRoute = 22,
  AttrFramedIPXNetwork = 23,
  AttrState = 24,
  AttrClass = 25,
  AttrVendorSpecific = 26,
  AttrSessionTimeout = 27,
  AttrIdleTimeout = 28,
  AttrTerminationAction = 29,
  AttrCalledStationId = 30,
  AttrCallingStationId = 31,
  AttrNASIdentifier = 32,
  AttrProxyState = 33,
  AttrLoginLATService = 34,
  AttrLoginLATNode = 35,
  AttrLoginLATGroup = 36,
  AttrFramedAppleTalkLink = 37,
  AttrFramedAppleTalkNetwork = 38,
  AttrFramedAppleTalkZone = 39,
  AttrAcctStatusType = 40,
  AttrAcctDelayTime = 41,
  AttrAcctInputOctets = 42,
  AttrAcctOutputOctets = 43,
  AttrAcctSessionId = 44,
  AttrAcctAuthentic = 45,
  AttrAcctSessionTime = 46,
  AttrAcctInputPackets = 47,
  AttrAcctOutputPackets = 48,
  AttrAcctTerminateCause = 49,
  AttrAcctMultiSessionId = 50,
  AttrAcctLinkCount = 51,
  AttrAcctInputGigawords = 52,
  AttrAcctOutputGigawords = 53,
  AttrEventTimestamp = 55,
  AttrCHAPChallenge = 60,
  AttrNASPortType = 61,
  AttrPortLimit = 62,
  AttrLoginLATPort = 63,
  AttrTunnelType = 64,
  AttrTunnelMediumType = 65,
  AttrTunnelClientEndpoint = 66,
  AttrTunnelServerEndpoint = 67,
  AttrAcctTunnelConnection = 68,
  AttrTunnelPassword = 69,
  AttrARAPPassword = 70,
  AttrARAPFeatures = 71,
  AttrARAPZoneAccess = 72,
  AttrARAPSecurity = 73,
  AttrARAPSecurityData = 74,
  AttrPasswordRetry = 75,
  AttrPrompt = 76,
  AttrConnectInfo = 77,
  AttrConfigurationToken = 78,
  AttrEAPMessage = 79,
  AttrMessageAuthenticator = 80,
  AttrTunnelPrivateGroupID = 81,
  AttrTunnelAssignmentID = 82,
  AttrTunnelPreference = 83,
  AttrARAPChallengeResponse = 84,
  AttrAcctInterimInterval = 85,
  AttrAcctTunnelPacketsLost = 86,
  AttrNASPortId = 87,
  AttrFramedPool = 88,
  AttrTunnelClientAuthID = 90,
  AttrTunnelServerAuthID = 91,
  AttrNASIPv6Address = 95,
  AttrFramedInterfaceId = 96,
  AttrFramedIPv6Prefix = 97,
  AttrLoginIPv6Host = 98,
  AttrFramedIPv6Route = 99,
  AttrFramedIPv6Pool = 100,
  AttrDelegatedIPv6Prefix = 123,
};

enum AcctStatusType : uint32_t {
  AcctStatusStart = 1,
  AcctStatusStop = 2,
  AcctStatusInterim = 3,
  AcctStatusOn = 7,
  AcctStatusOff = 8,
};

enum AcctTerminateCause : uint32_t {
  AcctTerminateUserRequest = 1,
  AcctTerminateLostCarrier = 2,
  AcctTerminateLostService = 3,
  AcctTerminateIdleTimeout = 4,
  AcctTerminateSessionTimeout = 5,
  AcctTerminateAdminReset = 6,
  AcctTerminateAdminReboot = 7,
  AcctTerminatePortError = 8,
  AcctTerminateNASError = 9,
  AcctTerminateNASRequest = 10,
  AcctTerminateNASReboot = 11,
  AcctTerminatePortUnneeded = 12,
  AcctTerminatePortPreempted = 13,
  AcctTerminatePortSuspended = 14,
  AcctTerminateServiceUnavailable = 15,
  AcctTerminateCallback = 16,
  AcctTerminateUserError = 17,
  AcctTerminateHostRequest = 18,
};

using Authenticator = std::array<uint8_t, 16>;

struct Attribute {
  AttributeType Type;
  std::string Value;  // octets
};

struct Packet {
  radius::Code Code = radius::Code::AccessRequest;
  uint8_t Identifier = 0;
  // As received; a response record holds the request's authenticator until it is encoded.
  radius::Authenticator Authenticator{};
  std::vector<Attribute> Attributes;
  std::string Secret;  // never sent

  // Octets on the wire. Every code but Access-Request gets its Response Authenticator; a
  // Message-Authenticator attribute, when present, is filled in first (RFC 3579 section 3.2).
  std::vector<uint8_t> Encode() const;

  // Value of the first attribute of `type`; nullopt when there is none.
  std::optional<std::string_view> GetAttribute(AttributeType type) const;
  bool HasAttribute(AttributeType type) const { return GetAttribute(type).has_value(); }
  std::string GetUserName() const;
  // The first User-Password revealed (RFC 2865 section 5.2); empty when absent.
  std::string GetUserPassword() const;

  // Replaces the first attribute of `type` in place, or appends one.
  void SetAttribute(AttributeType type, std::string value);
  void SetUserName(std::string_view name) { SetAttribute(AttrUserName, std::string(name)); }
  void SetReplyMessage(std::string_view text) { SetAttribute(AttrReplyMessage, std::string(text)); }
  // Puts a zeroed Message-Authenticator first (or zeroes the existing one); Encode fills it in.
  void AddMessageAuthenticator();
};

// Decodes one packet and attaches `secret`. Errors: "packet too short", "invalid packet length".
Result<Packet> ParsePacket(std::span<const uint8_t> data, std::string_view secret);

// Response records: the request's Identifier, Authenticator and Secret, no attributes.
Packet NewResponse(const Packet& request, Code code);
inline Packet NewAccessAccept(const Packet& request) {
  return NewResponse(request, Code::AccessAccept);
}
inline Packet NewAccessReject(const Packet& request) {
  return NewResponse(request, Code::AccessReject);
}
inline Packet NewAccountingResponse(const Packet& request) {
  return NewResponse(request, Code::AccountingResponse);
}

// RFC 2866 section 3: octets 4..19 equal MD5(code, id, length, 16 zero octets, attributes,
// secret). `data` is the received datagram (octets after the header Length are ignored).
bool VerifyAccountingAuthenticator(std::span<const uint8_t> data, std::string_view secret);

// Checks the Message-Authenticator of a received request. nullopt when the packet carries none;
// otherwise whether the HMAC-MD5 matches (an attribute that is not 16 octets never matches). For
// Accounting-Request the authenticator field counts as zero, as its own value depends on the
// packet.
std::optional<bool> CheckMessageAuthenticator(std::span<const uint8_t> data,
                                              std::string_view secret);

// Reveals a hidden User-Password with the request authenticator (exposed for tests).
std::string DecryptPassword(std::string_view hidden, std::string_view secret,
                            const Authenticator& request_authenticator);
// Hides a password the way a NAS does (tests and the load generator use it).
std::string EncryptPassword(std::string_view password, std::string_view secret,
                            const Authenticator& request_authenticator);

// Attribute value as an unsigned 32-bit big-endian integer; 0 when absent or shorter than 4.
uint32_t ReadUint32(std::optional<std::string_view> value);
std::string Uint32Value(uint32_t v);

}  // namespace korvane::radius
