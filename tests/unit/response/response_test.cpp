#include "response/response.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

namespace korvane::response {
namespace {

TEST(Envelope, StatusesAndOmittedMembers) {
  struct Case {
    std::function<void(http::Context&)> write;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {[](auto& c) {
         OK(c, boost::json::object{{"id", 1}});
       },
       200, R"({"success":true,"data":{"id":1}})"},
      {[](auto& c) { OK(c, nullptr); }, 200, R"({"success":true,"data":null})"},
      {[](auto& c) { OKMsg(c, "已保存"); }, 200, R"({"success":true,"message":"已保存"})"},
      {[](auto& c) { OKMsgData(c, "ok", 5); }, 200, R"({"success":true,"message":"ok","data":5})"},
      {[](auto& c) { Fail(c, 409, "用户名已存在"); }, 409,
       R"({"success":false,"message":"用户名已存在"})"},
      {[](auto& c) { BadRequest(c, "参数错误"); }, 400,
       R"({"success":false,"message":"参数错误"})"},
      {[](auto& c) { Unauthorized(c, ""); }, 401, R"({"success":false})"},
      {[](auto& c) { Forbidden(c, "权限不足"); }, 403, R"({"success":false,"message":"权限不足"})"},
      {[](auto& c) { NotFound(c, "x"); }, 404, R"({"success":false,"message":"x"})"},
      {[](auto& c) { ServerError(c, "y"); }, 500, R"({"success":false,"message":"y"})"},
      {[](auto& c) { TooManyRequests(c, "z"); }, 429, R"({"success":false,"message":"z"})"},
  };
  for (const auto& tc : cases) {
    http::Context c;
    tc.write(c);
    EXPECT_EQ(c.res.status, tc.status);
    EXPECT_EQ(c.res.body, tc.body);
    EXPECT_EQ(c.res.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Envelope, PageObject) {
  http::Context c;
  OK(c, Page(boost::json::array{1, 2}, 12, 2, 2));
  EXPECT_EQ(c.res.body,
            R"({"success":true,"data":{"list":[1,2],"total":12,"page":2,"page_size":2}})");
}

}  // namespace
}  // namespace korvane::response
