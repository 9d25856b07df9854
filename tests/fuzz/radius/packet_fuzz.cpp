// libFuzzer target for the RADIUS codec: parsing arbitrary octets must never crash, and what
// parses must re-encode to a packet that parses to the same attributes.
#include "radius/packet.hpp"
#include "radius/split.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace korvane::radius;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = ParsePacket(in, "fuzz-secret");
  (void)VerifyAccountingAuthenticator(in, "fuzz-secret");
  (void)CheckMessageAuthenticator(in, "fuzz-secret");
  if (!p) return 0;
  std::string password = p->GetUserPassword();
  (void)SplitPrimaryAndOTP(password);
  (void)p->GetUserName();
  (void)ReadUint32(p->GetAttribute(AttrAcctStatusType));

  auto wire = p->Encode();
  if (wire.size() > size) __builtin_trap();
  auto again = ParsePacket(wire, "fuzz-secret");
  if (!again || again->Attributes.size() != p->Attributes.size()) __builtin_trap();
  for (size_t i = 0; i < p->Attributes.size(); ++i) {
    // Encode signs a Message-Authenticator it finds, so only that value may change.
    bool signed_attr =
        p->Attributes[i].Type == AttrMessageAuthenticator && p->Attributes[i].Value.size() == 16;
    if (again->Attributes[i].Type != p->Attributes[i].Type ||
        (!signed_attr && again->Attributes[i].Value != p->Attributes[i].Value)) {
      __builtin_trap();
    }
  }
  Packet reply = NewAccessReject(*p);
  reply.SetReplyMessage(password.substr(0, 200));
  reply.AddMessageAuthenticator();
  auto out = reply.Encode();
  if (out.size() < kHeaderLength) __builtin_trap();
  return 0;
}
