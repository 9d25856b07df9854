// The pure rules of push approval: device tokens, lifetimes, app actions, masking, location
// details, service-account documents and the provider tokens, checked against OpenSSL.
#include "service/push/rules.hpp"

#include "utils/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json/parse.hpp>

#include <memory>

namespace korvane::service::push {
namespace {

using namespace std::chrono;

TEST(APNsToken, NormalisesOnlyHexTokens) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string in, want;
    bool likely;
  } cases[] = {
      {"<" + std::string(32, 'A') + " " + std::string(16, 'B') + "-" + std::string(16, 'C') + ">",
       std::string(32, 'a') + std::string(16, 'b') + std::string(16, 'c'), true},
      {"  " + hex64 + "\n", hex64, true},
      {"fcm:APA91b-token_x", "fcm:APA91b-token_x", false},  // left untouched
      {" " + hex64.substr(1) + "g ", hex64.substr(1) + "g", false},
      {hex64.substr(2), hex64.substr(2), false},  // 62 digits
      {hex64 + "a", hex64 + "a", false},          // odd count
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeAPNsToken(c.in), c.want) << c.in;
    EXPECT_EQ(IsLikelyAPNsToken(NormalizeAPNsToken(c.in)), c.likely) << c.in;
  }
}

TEST(Rules, EnvironmentLifetimeActionsMaskAndAccountIDs) {
  EXPECT_EQ(NormalizeAPNsEnv("Production "), "production");
  for (const char* e : {"sandbox", "", "prod"}) EXPECT_EQ(NormalizeAPNsEnv(e), "development");

  struct Life {
    std::optional<int64_t> in;
    int64_t want;
  } lives[] = {{std::nullopt, 600}, {0, 600}, {-5, 600}, {1801, 600}, {1, 1}, {1800, 1800}};
  for (const auto& l : lives) EXPECT_EQ(ChallengeLifetime(l.in).count(), l.want);

  EXPECT_EQ(DecisionOfAction(" APPROVE "), "approved");
  EXPECT_EQ(DecisionOfAction("approved"), "approved");
  for (const char* a : {"deny", "Reject", "rejected"}) EXPECT_EQ(DecisionOfAction(a), "rejected");
  EXPECT_FALSE(DecisionOfAction("maybe"));

  // sha256("secret"); a device without a digest passes, one with a digest needs the secret.
  const std::string digest = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
  EXPECT_EQ(DeviceSecretDigest("secret"), digest);
  EXPECT_TRUE(DeviceSecretMatches("", ""));
  EXPECT_TRUE(DeviceSecretMatches(digest, "secret"));
  EXPECT_TRUE(DeviceSecretMatches(digest, " secret "));
  for (const char* wrong : {"", "Secret", "secre", "secret2", digest.c_str()}) {
    EXPECT_FALSE(DeviceSecretMatches(digest, wrong)) << wrong;
  }

  EXPECT_EQ(MaskToken(" 0123456789abcdef "), "012345...cdef");
  EXPECT_EQ(MaskToken("0123456789"), "0123456789");

  EXPECT_EQ(InferRegisterUserID(7, "totp_u_9"), 7);
  EXPECT_EQ(InferRegisterUserID(0, " TOTP_U_42 "), 42);
  for (const char* bad : {"totp_u_", "totp_u_0", "totp_u_4x", "other_5"}) {
    EXPECT_EQ(InferRegisterUserID(0, bad), 0) << bad;
  }
}

TEST(Rules, LocationIsStoredRebuiltAndDescribed) {
  database::models::PushChallenge c;
  EXPECT_FALSE(ChallengeLocation(c));
  EXPECT_EQ(AppendLocationDetail("创建Push挑战:x", std::nullopt), "创建Push挑战:x");

  LocationInfo only_address;
  only_address.address = " Lyon ";
  ApplyLocation(c, only_address);
  EXPECT_FALSE(c.Latitude);
  EXPECT_FALSE(c.Accuracy);
  EXPECT_EQ(c.CountryCode, "0");
  ASSERT_TRUE(ChallengeLocation(c));
  EXPECT_EQ(ChallengeLocation(c)->address, "Lyon");

  LocationInfo full{48.85661, 2.35222, 12.5, " 2026-01-01T00:00:00Z ", "Paris", " fr "};
  database::models::PushChallenge d;
  ApplyLocation(d, full);
  EXPECT_EQ(d.CountryCode, "FR");
  EXPECT_EQ(d.Accuracy, 12.5);
  EXPECT_EQ(AppendLocationDetail("创建Push挑战:x", full),
            "创建Push挑战:x | address=Paris; country_code=FR; lat=48.85661; lon=2.35222");
  EXPECT_EQ(AppendLocationDetail("", LocationInfo{}), "country_code=0");
}

TEST(Rules, ServiceAccountDocuments) {
  const std::string good =
      R"({"type":"service_account","project_id":"p","client_email":"a@b","private_key":"k"})";
  EXPECT_TRUE(IsLikelyServiceAccountJSON(good));
  for (const std::string bad :
       {"", "{}", " {} ", "[1]", "not json",
        R"({"type":"user","project_id":"p","client_email":"a@b","private_key":"k"})",
        R"({"type":"service_account","project_id":" ","client_email":"a@b","private_key":"k"})"}) {
    EXPECT_FALSE(IsLikelyServiceAccountJSON(bad)) << bad;
  }
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<EVP_PKEY, KeyFree> NewKey(const char* type, const char* param) {
  EVP_PKEY* k = type == std::string("EC")
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param)
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  return std::unique_ptr<EVP_PKEY, KeyFree>(k);
}

std::string PEM(EVP_PKEY* k, bool pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs8) {
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool Verifies(EVP_PKEY* k, const std::string& input, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// r||s (64 bytes) back to DER for OpenSSL's verifier.
std::string DerOf(const std::string& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + 32), 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(ProviderToken, SignsTheFixedHeaderAndClaimsWithES256) {
  auto key = NewKey("EC", "P-256");
  ASSERT_TRUE(key);
  const TimePoint now = TimePoint(seconds(1'800'000'000));
  for (bool pkcs8 : {true, false}) {
    // Several tokens: an r or s with leading zero bytes must still give 64 bytes.
    for (int i = 0; i < 20; ++i) {
      auto token = APNsProviderToken("TEAM123456", "KEY9876543", PEM(key.get(), pkcs8), now);
      ASSERT_TRUE(token) << token.error().message;
      auto dot1 = token->find('.');
      auto dot2 = token->rfind('.');
      EXPECT_EQ(utils::Base64URLDecode(token->substr(0, dot1)).value(),
                R"({"alg":"ES256","kid":"KEY9876543"})");
      EXPECT_EQ(utils::Base64URLDecode(token->substr(dot1 + 1, dot2 - dot1 - 1)).value(),
                R"({"iat":1800000000,"iss":"TEAM123456"})");
      auto raw = utils::Base64URLDecode(token->substr(dot2 + 1)).value();
      ASSERT_EQ(raw.size(), 64u);
      EXPECT_TRUE(Verifies(key.get(), token->substr(0, dot2), DerOf(raw)));
    }
  }
  auto rsa = NewKey("RSA", nullptr);
  EXPECT_EQ(APNsProviderToken("T", "K", PEM(rsa.get(), true), now).error().message,
            "解析 APNs 私钥失败");
  EXPECT_EQ(APNsProviderToken("T", "K", "not a pem", now).error().message, "无效 p8 PEM 内容");
  EXPECT_EQ(APNsProviderToken("T", "K",
                              "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE "
                              "KEY-----\n",
                              now)
                .error()
                .message,
            "解析 APNs 私钥失败");
}

TEST(ProviderToken, ServiceAccountAssertionIsRS256) {
  auto key = NewKey("RSA", nullptr);
  const TimePoint now = TimePoint(seconds(1'800'000'000));
  auto jwt = ServiceAccountAssertion("sa@p.test", PEM(key.get(), true), "scope-x",
                                     "https://oauth.test/token", now);
  ASSERT_TRUE(jwt) << jwt.error().message;
  auto dot2 = jwt->rfind('.');
  auto dot1 = jwt->find('.');
  auto claims =
      boost::json::parse(utils::Base64URLDecode(jwt->substr(dot1 + 1, dot2 - dot1 - 1)).value())
          .as_object();
  EXPECT_EQ(claims.at("iss"), "sa@p.test");
  EXPECT_EQ(claims.at("aud"), "https://oauth.test/token");
  EXPECT_EQ(claims.at("scope"), "scope-x");
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 3600);
  EXPECT_TRUE(Verifies(key.get(), jwt->substr(0, dot2),
                       utils::Base64URLDecode(jwt->substr(dot2 + 1)).value()));
  auto ec = NewKey("EC", "P-256");
  EXPECT_FALSE(ServiceAccountAssertion("a", PEM(ec.get(), true), "s", "a", now));
}

}  // namespace
}  // namespace korvane::service::push
