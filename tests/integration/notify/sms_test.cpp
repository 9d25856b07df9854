/*
 * Drives SMSSender and the notify Service against sms_gateway.py, a local HTTP peer that each test
 * starts for itself. The tests check both what the sender returns and what the gateway recorded.
 * The gateway reports every request it served as one JSON line on its standard output. NextRequest
 * therefore pairs each send with one record, and a final ReadLine with a short timeout shows that
 * no extra request was made. Generic configs point at a path on the gateway. Aliyun configs reach
 * it through the base URL in SmsOptions, and a ManualClock fixes the time-derived fields so the
 * signature can be recomputed.
 */
#include "fixtures.hpp"
#include "service/notify/service.hpp"
#include "service/notify/sms_sender.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvane::service::notify {
namespace {

using korvane::testing::PeerProcess;
using korvane::testing::Str;
using namespace std::chrono_literals;

// The same value is given to the gateway and used as APISecret, so the gateway can recompute the
// Aliyun signature. Its '/', '+' and '=' also have to pass through the command line unchanged, and
// the failure test checks that the secret never appears in an error message.
constexpr const char* kSecret = "testSecret/+=";

class SmsGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script receives a 90-second limit. Whatever happens, the PeerProcess destructor stops
    // the gateway when the fixture is torn down.
    gateway_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        korvane::testing::kPython, korvane::testing::NotifyTestDir() + "/sms_gateway.py",
        "--secret", kSecret, "--max-seconds", "90"});
    // The first line the gateway prints is its port. ReadPort waits up to its default 15 s, and a
    // result of 0 fails SetUp.
    port_ = gateway_->ReadPort();
    ASSERT_GT(port_, 0) << "gateway did not start";
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The gateway's record of the next request it served.
  std::optional<boost::json::object> NextRequest() {
    // Waits 5 s for a record. Returns nullopt when nothing arrives or the line is not a JSON
    // object.
    auto line = gateway_->ReadLine(5s);
    if (!line) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  }

  // Only the endpoint and provider are set, so authentication, sender and timeout keep their
  // defaults unless a test changes them.
  std::shared_ptr<config::SMSConfig> Generic(const std::string& path) {
    auto c = std::make_shared<config::SMSConfig>();
    c->Enabled = true;
    c->Provider = "generic";
    c->Endpoint = Base() + path;
    return c;
  }

  // No Endpoint is set here: the Aliyun sender gets the gateway URL from SmsOptions (see
  // Options()).
  std::shared_ptr<config::SMSConfig> Aliyun() {
    auto c = std::make_shared<config::SMSConfig>();
    c->Enabled = true;
    c->Provider = "aliyun";
    c->APIKey = "LTAIkeyid";
    c->APISecret = kSecret;
    c->Sender = "Korvane签名";
    c->TemplateCode = "SMS_123";
    return c;
  }

  // The base URL ends in '/', which is why the Aliyun request is recorded with path "/".
  SmsOptions Options() const { return SmsOptions{Base() + "/"}; }

  std::unique_ptr<PeerProcess> gateway_;
  int port_ = 0;
};

// "  abc " is expected as "abc", so the token is trimmed. A blank AuthHeader falls back to the
// authorization header. A header name containing a blank and a colon makes Send fail with the
// request-creation message.
TEST_F(SmsGatewayTest, GenericRequestCarriesExactJsonAndHeaders) {
  auto cfg = Generic("/ok");
  cfg->AuthToken = "  abc ";
  cfg->AuthHeader = " ";
  cfg->Sender = "Korvane";
  cfg->APIKey = "key";
  ASSERT_TRUE(SMSSender(cfg).Send("13800000000", "内容 \"quoted\""));
  auto req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(Str(*req, "method"), "POST");
  EXPECT_EQ(Str(*req, "path"), "/ok");
  // The exact string comparison pins the key order (phone, content, sender, api_key). It also
  // shows that the embedded quotes are escaped while the Chinese text is sent as is.
  EXPECT_EQ(
      Str(*req, "body"),
      R"({"phone":"13800000000","content":"内容 \"quoted\"","sender":"Korvane","api_key":"key"})");
  // The record's header names are looked up in lower case.
  const auto& headers = req->at("headers").as_object();
  EXPECT_EQ(Str(headers, "content-type"), "application/json");
  EXPECT_EQ(Str(headers, "authorization"), "abc");

  // With a header name configured, the token moves to that header, and no authorization header is
  // sent as well.
  cfg->AuthHeader = "X-Api-Token";
  ASSERT_TRUE(SMSSender(cfg).Send("1", "x"));
  req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(Str(req->at("headers").as_object(), "x-api-token"), "abc");
  EXPECT_FALSE(req->at("headers").as_object().contains("authorization"));

  cfg->AuthHeader = "Bad Header:";
  auto r = SMSSender(cfg).Send("1", "x");
  ASSERT_FALSE(r);
  // Only the prefix is pinned; the text after it is not part of what this test checks.
  EXPECT_TRUE(r.error().message.starts_with("创建短信请求失败: ")) << r.error().message;
}

// Every answer on these paths is expected to count as sent, except two kinds. The /quota answer
// fails with the gateway's own message "quota", and any non-2xx status, a 302 included, fails with
// its status code.
TEST_F(SmsGatewayTest, GenericAnswersDecideTheOutcome) {
  struct Case {
    std::string path, want_error;  // empty: sent
  } cases[] = {
      {"/ok", ""},
      {"/empty-message", ""},
      {"/not-json", ""},
      {"/no-content", ""},
      {"/quota", "短信网关返回失败: quota"},
      {"/redirect", "短信网关返回异常状态: 302"},
      {"/server-error", "短信网关返回异常状态: 500"},
  };
  for (const auto& c : cases) {
    auto r = SMSSender(Generic(c.path)).Send("13800000000", "x");
    if (c.want_error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so r.error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.path << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message, c.want_error) << c.path;
    }
    auto req = NextRequest();
    ASSERT_TRUE(req) << c.path;
    // Each case, the redirect included, must be recorded at its own path. A followed 302 would
    // show up as a request to another path.
    EXPECT_EQ(Str(*req, "path"), c.path) << "redirects must not be followed";
  }
  // Seven sends and then 300 ms of silence: each send made exactly one request.
  EXPECT_FALSE(gateway_->ReadLine(300ms)) << "one request per message";
}

// /slow with TimeoutSec = 1. The 2500 ms bound leaves room over the one-second limit while still
// showing the wait is cut short.
TEST_F(SmsGatewayTest, GenericTimeoutIsBounded) {
  auto cfg = Generic("/slow");
  cfg->TimeoutSec = 1;
  auto start = std::chrono::steady_clock::now();
  auto r = SMSSender(cfg).Send("1", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("短信网关调用失败: ")) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(SmsGatewayTest, AliyunSignedRequestMatchesIndependentSignature) {
  // The nonce is expected to be the clock in nanoseconds: 1767225600 × 10^9 + 42 =
  // 1767225600000000042. The Timestamp is the same instant at whole-second resolution, in UTC.
  ManualClock clock{TimePoint(std::chrono::seconds(1'767'225'600) + std::chrono::nanoseconds(42))};
  SMSSender sender(Aliyun(), Options(), clock);
  // SendVerifyCode sends the code as TemplateParam {"code":"654321"} instead of as text.
  ASSERT_TRUE(sender.SendVerifyCode("13900000000", "654321"));
  auto req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(Str(*req, "method"), "GET");
  EXPECT_EQ(Str(*req, "path"), "/");
  // The gateway recomputes the signature from the query and the shared secret. On a mismatch, the
  // signature it expected is printed.
  EXPECT_TRUE(req->at("signature_ok").as_bool()) << Str(*req, "expected_signature");
  const auto& q = req->at("query").as_object();
  struct Want {
    const char* key;
    std::string value;
  } wants[] = {
      {"Action", "SendSms"},
      {"Version", "2017-05-25"},
      {"Format", "JSON"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureVersion", "1.0"},
      {"AccessKeyId", "LTAIkeyid"},
      {"SignatureNonce", "1767225600000000042"},
      {"Timestamp", "2026-01-01T00:00:00Z"},
      {"PhoneNumbers", "13900000000"},
      {"SignName", "Korvane签名"},
      {"TemplateCode", "SMS_123"},
      {"TemplateParam", R"({"code":"654321"})"},
  };
  for (const auto& w : wants) EXPECT_EQ(Str(q, w.key), w.value) << w.key;
  // Twelve named parameters plus Signature, so the request carries nothing else.
  EXPECT_EQ(q.size(), std::size(wants) + 1);  // plus Signature
  // Names are sorted in the query string.
  std::string raw = Str(*req, "raw_query");
  // The raw query is sorted by name. "AccessKeyId" sorts before "Action" because 'c' < 't' at the
  // third letter, and "Signature" is a prefix of "SignatureMethod", so it comes first.
  EXPECT_LT(raw.find("AccessKeyId="), raw.find("Action="));
  EXPECT_LT(raw.find("Signature="), raw.find("SignatureMethod="));

  // Blanks and tildes in a template parameter sign correctly as well.
  ASSERT_TRUE(sender.Send("13900000000", R"({"username":"a b~c","url":"https://x/y?z=1&w=*"})"));
  req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->at("signature_ok").as_bool());
}

// AliyunSignName overrides Sender as SignName. The two phone numbers get different answers from
// the gateway: a throttling error code for the first, and HTTP 502 for the second.
TEST_F(SmsGatewayTest, AliyunFailuresReportStatusAndMessageButNoSecrets) {
  auto cfg = Aliyun();
  cfg->AliyunSignName = "Explicit";
  SMSSender sender(cfg, Options());
  auto limited = sender.Send("13900000001", "{}");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message,
            "阿里云短信发送失败: 触发分钟级流控（isv.BUSINESS_LIMIT_CONTROL）");
  auto req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(Str(req->at("query").as_object(), "SignName"), "Explicit");

  auto bad = sender.Send("13900000002", "{}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("阿里云短信：解析响应失败: HTTP 502"))
      << bad.error().message;
  // Neither the signed-query names, the key id, the secret nor the gateway host may appear in the
  // error text.
  for (const char* secret : {"Signature", "AccessKeyId", "LTAIkeyid", kSecret, "127.0.0.1"}) {
    EXPECT_EQ(bad.error().message.find(secret), std::string::npos) << secret;
  }
  // The 502 answer still came from exactly one recorded request.
  ASSERT_TRUE(NextRequest());

  // Nothing listens on port 1 of the loopback address, so the connection fails and the "request
  // failed" prefix is expected, again without the key id.
  SMSSender unreachable(cfg, SmsOptions{"http://127.0.0.1:1"});
  auto down = unreachable.Send("13900000000", "{}");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("阿里云短信：请求失败: ")) << down.error().message;
  EXPECT_EQ(down.error().message.find("LTAIkeyid"), std::string::npos);
}

// Through the Aliyun sender, the bind link and the test message become template parameters; the
// test code is "888888". After ReplaceSMS swaps in the generic sender, the same Service calls must
// produce the full text bodies listed below.
TEST_F(SmsGatewayTest, ServiceBuildsContentPerProviderAndSwapsSenders) {
  auto aliyun = Aliyun();
  Service svc(EmailSetup{}, SmsSetup{aliyun, std::make_shared<SMSSender>(aliyun, Options())});
  ASSERT_TRUE(svc.SendBindLinkSMS("13900000000", "alice", "https://mfa.example/b?t=1", "Acme"));
  auto req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(Str(req->at("query").as_object(), "TemplateParam"),
            R"({"username":"alice","url":"https://mfa.example/b?t=1"})");
  ASSERT_TRUE(svc.SendTestSMS("13900000000"));
  req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(Str(req->at("query").as_object(), "TemplateParam"), R"({"code":"888888"})");

  auto generic = Generic("/ok");
  // The config and its sender are replaced together in one SmsSetup.
  svc.ReplaceSMS(SmsSetup{generic, std::make_shared<SMSSender>(generic)});
  struct Case {
    std::function<Status()> send;
    std::string content;
  } cases[] = {
      {[&] { return svc.SendBindLinkSMS("1", "alice", "https://x/b", "Acme"); },
       "【Acme】alice，您的MFA绑定链接：https://x/b ，24小时内有效。"},
      {[&] { return svc.SendTestSMS("1"); }, "【Korvane】这是一条测试短信，如收到请忽略。"},
      {[&] { return svc.SendVerifyCodeSMS("1", "112233"); }, "您的验证码是 112233，5分钟内有效。"},
      {[&] { return svc.SendSMS("1", "维护通知"); }, "维护通知"},
  };
  // The body is parsed and only "content" is compared, so JSON escaping and key order do not
  // matter here.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.send()) << c.content;
    auto r = NextRequest();
    ASSERT_TRUE(r);
    boost::system::error_code ec;
    auto body = boost::json::parse(Str(*r, "body"), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(body.as_object().at("content").as_string(), c.content);
  }

  // Switched off: verification codes are refused by both providers.
  for (auto cfg : {Generic("/ok"), Aliyun()}) {
    // Each loop builds a fresh config, so disabling it does not affect the other provider's setup.
    cfg->Enabled = false;
    svc.ReplaceSMS(SmsSetup{cfg, std::make_shared<SMSSender>(cfg, Options())});
    // Both providers must refuse a verification code with the same "not configured" message once
    // disabled.
    EXPECT_EQ(svc.SendVerifyCodeSMS("1", "1").error().message, "短信服务未配置");
  }
  // The disabled senders reached the gateway not even once.
  EXPECT_FALSE(gateway_->ReadLine(300ms));
}

}  // namespace
}  // namespace korvane::service::notify
