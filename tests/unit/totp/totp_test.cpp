#include "service/totp/totp.hpp"
#include "support/process.hpp"
#include "utils/encoding.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace korvane::service::totp {
namespace {

using namespace std::chrono_literals;

TimePoint At(int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

// Standard output of a peer tool, trimmed; fails the test on time-out or non-zero exit.
std::string RunPeer(std::vector<std::string> argv) {
  testing::Process p(std::move(argv));
  auto status = p.Wait(10s);
  EXPECT_TRUE(status.has_value() && *status == 0) << p.Stderr();
  std::string out = p.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(TOTP, RFC6238Vectors) {
  // RFC 6238 appendix B, SHA-1 seed; the 6-digit code is the last six of the 8-digit value.
  const std::string seed = "12345678901234567890";
  struct Case {
    int64_t time;
    std::string_view code8;
  };
  const Case cases[] = {{59, "94287082"},         {1111111109, "07081804"},
                        {1111111111, "14050471"}, {1234567890, "89005924"},
                        {2000000000, "69279037"}, {20000000000, "65353130"}};
  const std::string secret = utils::Base32Encode(seed);
  for (const auto& c : cases) {
    auto step = static_cast<uint64_t>(c.time / 30);
    EXPECT_EQ(HOTP(seed, step, 8), c.code8) << c.time;
    EXPECT_EQ(HOTP(seed, step), c.code8.substr(2)) << c.time;
    // The clock's nanosecond time points end in 2262, before the last vector.
    if (c.time < 9'000'000'000) {
      EXPECT_EQ(StepAt(At(c.time)), static_cast<int64_t>(step));
      EXPECT_EQ(MatchStep(c.code8.substr(2), secret, 0, At(c.time)), static_cast<int64_t>(step));
    }
  }
}

TEST(TOTP, OathtoolCodesWithinOneStepOfSkew) {
  auto key = GenerateSecret("Korvane", "alice").value();
  const int64_t now = 1'750'000'015;  // mid-step, so +-30 s is exactly one step away
  struct Case {
    int offset;
    bool accepted;
  };
  const Case cases[] = {{-60, false}, {-30, true}, {0, true}, {30, true}, {60, false}};
  for (const auto& c : cases) {
    auto code = RunPeer({"/usr/bin/oathtool", "--totp", "-b", "-N",
                         "@" + std::to_string(now + c.offset), key.secret});
    ASSERT_EQ(code.size(), 6u) << code;
    EXPECT_EQ(MatchStep(code, key.secret, kDefaultSkew, At(now)).has_value(), c.accepted)
        << "offset " << c.offset;
    ManualClock clock(At(now));
    EXPECT_EQ(ValidateCodeWithSkew(code, key.secret, kDefaultSkew, clock), c.accepted);
  }
}

TEST(TOTP, CodeAndSeedNormalisation) {
  const std::string seed = "12345678901234567890";
  const std::string secret = utils::Base32Encode(seed);
  const auto now = At(1111111111);
  const std::string code = HOTP(seed, static_cast<uint64_t>(StepAt(now)));
  std::string lower = secret;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    std::string code, secret;
    bool accepted;
  };
  const Case cases[] = {
      {code, secret, true},
      {"  " + code + "\t\n", secret, true},
      {code, "  " + lower + " ", true},
      {code, secret + "====", true},
      {code.substr(1), secret, false},
      {code + "0", secret, false},
      {"", secret, false},
      {code, "not base32!", false},
      {code, "", false},
      {std::string(6, '\0'), secret, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchStep(c.code, c.secret, 1, now).has_value(), c.accepted)
        << "'" << c.code << "' '" << c.secret << "'";
  }
}

TEST(TOTP, StepsAreTriedCurrentThenNextThenPrevious) {
  const std::string seed = "12345678901234567890";
  const std::string secret = utils::Base32Encode(seed);
  const auto now = At(1'750'000'015);
  const int64_t step = StepAt(now);
  for (int64_t d : {0, 1, -1}) {
    EXPECT_EQ(MatchStep(HOTP(seed, static_cast<uint64_t>(step + d)), secret, 1, now), step + d);
  }
  EXPECT_FALSE(MatchStep(HOTP(seed, static_cast<uint64_t>(step + 1)), secret, 0, now));
}

TEST(TOTP, GenerateSecretAndURI) {
  auto key = GenerateSecret("Korvane MFA", "alice").value();
  ASSERT_EQ(key.secret.size(), 32u);
  EXPECT_EQ(utils::Base32Decode(key.secret).value().size(), kSeedBytes);
  EXPECT_EQ(key.uri,
            "otpauth://totp/Korvane%20MFA:alice?algorithm=SHA1&digits=6&issuer=Korvane%20MFA"
            "&period=30&secret=" +
                key.secret);
  EXPECT_NE(GenerateSecret("Korvane", "alice").value().secret, key.secret);
  for (auto [issuer, account] : {std::pair{"", "alice"}, std::pair{"Korvane", ""}}) {
    auto r = GenerateSecret(issuer, account);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("generate totp key: ", 0), 0u);
  }
}

TEST(TOTP, URIEscaping) {
  struct Case {
    std::string issuer, account, uri;
  };
  const Case cases[] = {
      {"Korvane", "bob@example.com",
       "otpauth://totp/"
       "Korvane:bob@example.com?algorithm=SHA1&digits=6&issuer=Korvane&period=30&secret=S"},
      // "&" and "=" in the issuer must not split the query.
      {"R&D=1", "a+b",
       "otpauth://totp/R&D=1:a+b?algorithm=SHA1&digits=6&issuer=R%26D%3D1&period=30&secret=S"},
      {"a/b;c,d?", "x y#",
       "otpauth://totp/a/b;c,d%3F:x%20y%23?algorithm=SHA1&digits=6&issuer=a%2Fb%3Bc%2Cd%3F"
       "&period=30&secret=S"},
      {"Corp:Éq", "u",
       "otpauth://totp/Corp:%C3%89q:u?algorithm=SHA1&digits=6&issuer=Corp:%C3%89q"
       "&period=30&secret=S"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildURI(c.issuer, c.account, "S"), c.uri);
}

TEST(TOTP, ExtraParametersRewriteTheQueryInKeyOrder) {
  const std::string uri =
      "otpauth://totp/Korvane%20MFA:alice?algorithm=SHA1&digits=6&issuer=Korvane%20MFA&period=30"
      "&secret=ABC";
  struct Case {
    std::map<std::string, std::string> extras;
    std::string out;
  };
  const Case cases[] = {
      {{{"server_base_url", "https://mfa.example.com:8443/x"}},
       "otpauth://totp/Korvane%20MFA:alice?algorithm=SHA1&digits=6&issuer=Korvane+MFA&period=30"
       "&secret=ABC&server_base_url=https%3A%2F%2Fmfa.example.com%3A8443%2Fx"},
      {{{"secret", "XYZ"}, {"", "skipped"}, {"bind_token_version", ""}},
       "otpauth://totp/Korvane%20MFA:alice?algorithm=SHA1&digits=6&issuer=Korvane+MFA&period=30"
       "&secret=XYZ"},
      {{{"device_bind_token", "t&k=v"},
        {"totp_account_id", "totp_u_7"},
        {"bind_token_version", "2"}},
       "otpauth://totp/Korvane%20MFA:alice?algorithm=SHA1&bind_token_version=2"
       "&device_bind_token=t%26k%3Dv&digits=6&issuer=Korvane+MFA&period=30&secret=ABC"
       "&totp_account_id=totp_u_7"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendOtpauthParams(uri, c.extras), c.out);
  // Unparsable URIs come back as they were.
  for (std::string bad : {"not a uri", "otpauth://totp/%zz?secret=A", "://x"}) {
    EXPECT_EQ(AppendOtpauthParams(bad, {{"a", "b"}}), bad);
  }
}

TEST(TOTP, PendingBindURIIsFormEncoded) {
  EXPECT_EQ(PendingBindURI("Korvane MFA", "bob@corp", "ABC"),
            "otpauth://totp/Korvane+MFA:bob%40corp?secret=ABC&issuer=Korvane+MFA&period=30");
}

TEST(TOTP, IssuerAndAddressDetail) {
  config::Config cfg;
  EXPECT_EQ(GetTOTPIssuer(cfg), "Korvane");
  cfg.TOTP.Issuer = "Acme";
  EXPECT_EQ(GetTOTPIssuer(cfg), "Acme");
  struct Case {
    std::string base, addr, out;
  };
  const Case cases[] = {{" invalid code ", " Beijing ", "invalid code | address=Beijing"},
                        {"", "Beijing", "address=Beijing"},
                        {"user locked", "  ", "user locked"},
                        {"", "", ""}};
  for (const auto& c : cases) EXPECT_EQ(WithAddressDetail(c.base, c.addr), c.out);
}

uint32_t PngSide(const std::string& png) {
  // IHDR width, big-endian at offset 16.
  return static_cast<uint32_t>(static_cast<unsigned char>(png[16])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(png[17])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(png[18])) << 8 |
         static_cast<unsigned char>(png[19]);
}

TEST(QRCode, ZbarReadsBackTheTextAndTheSizeRuleHolds) {
  auto key = GenerateSecret("Korvane MFA", "alice@example.com").value();
  auto long_uri = AppendOtpauthParams(key.uri, {{"device_bind_token", std::string(48, 'f')},
                                                {"server_base_url", "https://mfa.example.com"}});
  struct Case {
    std::string text;
    int size;
    uint32_t side;  // 0: larger than requested
  };
  const Case cases[] = {{key.uri, 256, 256},  {key.uri, 0, 256},
                        {key.uri, -5, 256},   {"https://example.com/app", 180, 180},
                        {long_uri, 256, 256}, {long_uri, 21, 0}};
  const std::string prefix = "data:image/png;base64,";
  for (const auto& c : cases) {
    auto uri = GenerateQRCodeBase64(c.text, c.size).value();
    ASSERT_EQ(uri.rfind(prefix, 0), 0u);
    auto png = utils::Base64Decode(uri.substr(prefix.size())).value();
    ASSERT_GT(png.size(), 24u);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    if (c.side) {
      EXPECT_EQ(PngSide(png), c.side);
    } else {
      EXPECT_GT(PngSide(png), static_cast<uint32_t>(c.size));
    }
    char path[] = "/tmp/korvane-qr-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
    close(fd);
    EXPECT_EQ(RunPeer({"/usr/bin/zbarimg", "--raw", "-q", path}), c.text);
    std::remove(path);
  }
}

}  // namespace
}  // namespace korvane::service::totp
