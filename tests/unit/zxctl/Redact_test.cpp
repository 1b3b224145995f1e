// What a bundle must never hold: secrets by name, in URLs and as PEM, whatever text stands round them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zxctl/local/Bundle.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using zxctl::Redact;

struct _Case {
  const char* pszName;
  const char* pszText;
  friend void PrintTo(const _Case& theCase, std::ostream* pOut) { *pOut << theCase.pszName; }
};

class RedactSecrets : public testing::TestWithParam<_Case> {};

TEST_P(RedactSecrets, NeverSurvive) {
  const std::string strMasked = Redact(GetParam().pszText);
  EXPECT_THAT(strMasked, Not(HasSubstr("s3cr3t"))) << strMasked;
  EXPECT_THAT(strMasked, HasSubstr("***"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RedactSecrets,
    testing::Values(_Case{"Json", R"({"password": "s3cr3t", "a": 1})"},
                    _Case{"JsonTight", R"({"proxy_password":"s3cr3t"})"},
                    _Case{"JsonEscapedQuote", R"({"token":"x\"s3cr3t"})"},
                    _Case{"JsonInJson", R"({"text":"{\"passwd\":\"s3cr3t\"}"})"},
                    _Case{"UpperCase", R"({"API_KEY":"s3cr3t"})"}, _Case{"Number", R"({"secret": s3cr3t})"},
                    _Case{"Equals", "passphrase=s3cr3t next"}, _Case{"LogField", "strToken[s3cr3t s3cr3t] x"},
                    _Case{"Header", "Authorization: Bearer s3cr3t\nnext"},
                    _Case{"Url", R"("proxy": "http://user:s3cr3t@proxy:3128")"},
                    _Case{"UrlUserOnly", "https://s3cr3t@host/"},
                    _Case{"Pem", "-----BEGIN PRIVATE KEY-----\ns3cr3t\n-----END PRIVATE KEY-----\n"},
                    _Case{"PemCutOff", "-----BEGIN EC PRIVATE KEY-----\ns3cr3t\n"},
                    _Case{"NoEnd", R"({"password": "s3cr3t)"}),
    [](const auto& theCase) { return std::string(theCase.param.pszName); });

TEST(Redact, LeavesTheRestAlone) {
  const std::string strText =
      "{\"tconf_url\": \"cloud.example:443\", \"key_file\": \"etc/key.pem\", \"keepalive\": 30}\n"
      "2026-01-01 zxagent u64DataId[1] strID[demo] key frames monkey=1\n"
      "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(Redact(strText), strText);
}

TEST(Redact, KeepsWhatStandsBehindASecret) {
  EXPECT_EQ(Redact(R"({"password":"x","mid":"m"})"), R"({"password":"***","mid":"m"})");
  EXPECT_EQ(Redact("token=abc;mid=m\nnext"), "token=***;mid=m\nnext");
  EXPECT_EQ(Redact("a http://u:p@h/ b"), "a http://***@h/ b");
}

TEST(Redact, TakesAnyBytes) {
  std::string strBytes;
  for (int i = 0; i < 4096; ++i)
    strBytes += static_cast<char>(i * 37 % 256);
  EXPECT_FALSE(Redact(strBytes).empty());
  EXPECT_EQ(Redact(""), "");
  EXPECT_EQ(Redact("password"), "password");
  EXPECT_EQ(Redact("password:"), "password:");
  EXPECT_EQ(Redact("password: \""), "password: \"");
  EXPECT_EQ(Redact("-----BEGIN "), "-----BEGIN ");
}

}  // namespace
