#include "service/notify/sms_sender.hpp"

#include <gtest/gtest.h>

namespace korvane::service::notify {
namespace {

TEST(AliyunEncode, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"a*b", "a%2Ab"},
      {"/", "%2F"},
      {"{\"code\":\"1\"}", "%7B%22code%22%3A%221%22%7D"},
      {"验", "%E9%AA%8C"},
      {"2026-01-02T03:04:05Z", "2026-01-02T03%3A04%3A05Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(AliyunEncode(c.in), c.want) << c.in;
}

TEST(AliyunSign, StringToSignSortsAndDoubleEncodes) {
  std::map<std::string, std::string> params = {
      {"TemplateParam", "{\"code\":\"1 2~\"}"}, {"Action", "SendSms"}, {"AccessKeyId", "id"}};
  EXPECT_EQ(AliyunStringToSign(params),
            "GET&%2F&AccessKeyId%3Did%26Action%3DSendSms%26TemplateParam%3D"
            "%257B%2522code%2522%253A%25221%25202~%2522%257D");
  // Known answer: base64(HMAC-SHA1("secret&", string to sign)) computed with Python's hmac.
  EXPECT_EQ(AliyunSign(params, "secret"), "xrYvZIPdNUUb2JkP4IyaN00hgWs=");
}

TEST(GenericSmsBody, FixedOrderAndOptionalMembers) {
  config::SMSConfig cfg;
  EXPECT_EQ(GenericSmsBody(cfg, "138", "hi"), R"({"phone":"138","content":"hi"})");
  cfg.Sender = "Korvane";
  cfg.TemplateCode = "T1";
  cfg.APIKey = "k";
  cfg.APISecret = "s\"x";
  EXPECT_EQ(GenericSmsBody(cfg, "138", "a\"b\n"),
            R"({"phone":"138","content":"a\"b\n","sender":"Korvane","template_code":"T1",)"
            R"("api_key":"k","api_secret":"s\"x"})");
}

TEST(SMSSender, DisabledOrMissingConfigurationIsNotConfigured) {
  auto disabled = std::make_shared<config::SMSConfig>();
  disabled->Provider = "aliyun";
  disabled->Enabled = false;
  for (const auto& cfg : {std::shared_ptr<const config::SMSConfig>(),
                          std::shared_ptr<const config::SMSConfig>(disabled)}) {
    SMSSender sender(cfg);
    EXPECT_EQ(sender.Send("138", "x").error().message, "短信服务未配置");
    EXPECT_EQ(sender.SendVerifyCode("138", "123456").error().message, "短信服务未配置");
  }
  auto generic = std::make_shared<config::SMSConfig>();
  generic->Enabled = true;
  generic->Endpoint = "  ";
  EXPECT_EQ(SMSSender(generic).Send("138", "x").error().message, "短信网关地址未配置");
}

TEST(SMSSender, AliyunRefusesIncompleteConfigurationBeforeSending) {
  struct Case {
    std::string key, secret, sign, sender, tmpl, want;
  } cases[] = {
      {"", "s", "S", "", "T", "阿里云短信：AccessKeyId 或 AccessKeySecret 未配置"},
      {"k", " ", "S", "", "T", "阿里云短信：AccessKeyId 或 AccessKeySecret 未配置"},
      {"k", "s", " ", " ", "T", "阿里云短信：短信签名（SignName）未配置"},
      {"k", "s", "S", "", "  ", "阿里云短信：模板 Code（TemplateCode）未配置"},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<config::SMSConfig>();
    cfg->Provider = "aliyun";
    cfg->Enabled = true;
    cfg->APIKey = c.key;
    cfg->APISecret = c.secret;
    cfg->AliyunSignName = c.sign;
    cfg->Sender = c.sender;
    cfg->TemplateCode = c.tmpl;
    // An unroutable endpoint: reaching the network would show up as a different error.
    SMSSender sender(cfg, SmsOptions{"http://127.0.0.1:1"});
    auto r = sender.Send("138", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(SMSSender, TimeoutFallsBackToTenSeconds) {
  for (int sec : {0, -3}) {
    auto cfg = std::make_shared<config::SMSConfig>();
    cfg->TimeoutSec = sec;
    EXPECT_EQ(SMSSender(cfg).timeout(), std::chrono::seconds(10));
  }
  auto cfg = std::make_shared<config::SMSConfig>();
  cfg->TimeoutSec = 3;
  EXPECT_EQ(SMSSender(cfg).timeout(), std::chrono::seconds(3));
}

}  // namespace
}  // namespace korvane::service::notify
