// Reading config.json into Config, the start-up defaults and the locked accessors.
#include "configuration/config.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configuration/first_run.h"

namespace {

using configuration::Config;

// Every field of the record in one line, for comparing whole outcomes.
std::string render(const Config& c) {
  std::string s = "host=" + c.Host + " port=" + c.Port() + " secure=" + c.SecurePort +
                  " printer=" + c.Printer() + " browser=" + (c.OpenBrowser ? "1" : "0") +
                  " user=" + c.Username + " pass=" + c.Password + " hb=" + c.HeartBeatURL +
                  " interval=" + std::to_string(c.HeartBeatInterval) + " params={";
  for (const auto& [k, v] : c.HeartBeatParams) s += k + ":" + v + ";";
  s += "} ssl=" + std::string(c.UseSSL ? "1" : "0") + " logo=" + c.LogoPath + " queues=[";
  for (const auto& q : c.Queues) {
    s += "{";
    for (const auto& [k, v] : q) s += k + ":" + v + ";";
    s += "}";
  }
  s += "] version=" + c.Version + " build=" + c.BuildDate + " exec=" + c.ExecPath +
       " online=" + c.Online();
  return s;
}

const std::string kEmpty =
    "host= port= secure= printer= browser=0 user= pass= hb= interval=0 params={} ssl=0 logo= "
    "queues=[] version= build= exec= online=";

struct Case {
  std::string json;
  std::string want;  // render() after Parse, or "" when Parse must fail
};

TEST(ConfigParseTest, TableOfFiles) {
  const std::vector<Case> cases = {
      {std::string(configuration::initConfigFile),
       "host=localhost port=8080 secure=8081 printer=my_printer9000 browser=1 user= pass= hb= "
       "interval=0 params={} ssl=0 logo= queues=[] version= build= exec= online="},
      {"{}", kEmpty},
      {"null", kEmpty},
      {R"({"host":"h","port":"1","secure_port":"2","printer":"p","open_browser":true,
           "username":"u","password":"pw","heart_beat_url":"http://x","heart_beat_interval":-30,
           "heart_beat_params":{"b":"2","a":"1"},"use_ssl":true,"logo_path":"l.png",
           "queues":[{"type":"sqs","region":"r","url":"q"},{"type":"beanstalkd","endpoint":"e"}]})",
       "host=h port=1 secure=2 printer=p browser=1 user=u pass=pw hb=http://x interval=-30 "
       "params={a:1;b:2;} ssl=1 logo=l.png queues=[{region:r;type:sqs;url:q;}"
       "{endpoint:e;type:beanstalkd;}] version= build= exec= online="},
      // Letter case of keys; an exact key wins over a case variant.
      {R"({"Printer":"X"})",
       "host= port= secure= printer=X browser=0 user= pass= hb= interval=0 params={} ssl=0 "
       "logo= queues=[] version= build= exec= online="},
      {R"({"printer":"exact","PRINTER":"variant"})",
       "host= port= secure= printer=exact browser=0 user= pass= hb= interval=0 params={} ssl=0 "
       "logo= queues=[] version= build= exec= online="},
      {R"({"HEART_BEAT_INTERVAL":30,"Use_SSL":true})",
       "host= port= secure= printer= browser=0 user= pass= hb= interval=30 params={} ssl=1 "
       "logo= queues=[] version= build= exec= online="},
      // The fields without a key are never read, whatever the spelling.
      {R"({"Version":"9","version":"9","BuildDate":"x","builddate":"x","Online":"0",
           "online":"0","ExecPath":"/x","exec_path":"/x","EXECPATH":"/x"})",
       kEmpty},
      // Unknown keys of any type are ignored; null leaves a field.
      {R"({"unknown":[1,2,{"a":true}],"port":null,"queues":null})", kEmpty},
      {R"({"port":"1","port":"2"})",
       "host= port=2 secure= printer= browser=0 user= pass= hb= interval=0 params={} ssl=0 "
       "logo= queues=[] version= build= exec= online="},
      // Wrong types, anywhere, fail the whole file.
      {R"({"port":8080})", ""},
      {R"({"open_browser":"true"})", ""},
      {R"({"heart_beat_interval":30.5})", ""},
      {R"({"heart_beat_interval":"30"})", ""},
      {R"({"heart_beat_interval":4294967296})", ""},
      {R"({"heart_beat_params":{"a":1}})", ""},
      {R"({"heart_beat_params":["a"]})", ""},
      {R"({"queues":[{"type":"sqs","port":11300}]})", ""},
      {R"({"queues":[{"type":true}]})", ""},
      {R"({"queues":{"type":"sqs"}})", ""},
      {R"({"host":"h","Host":5})",
       "host=h port= secure= printer= browser=0 user= pass= hb= "
       "interval=0 params={} ssl=0 logo= queues=[] version= build= "
       "exec= online="},
      {"[]", ""},
      {"\"config\"", ""},
      // Not JSON, or more than one value.
      {"", ""},
      {"\xEF\xBB\xBF{}", ""},
      {"{} {}", ""},
      {"{}x", ""},
      {R"({"port":"1",})", ""},
      {"{\n    \"host\": \"localhost\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Config config;
    auto got = configuration::Parse(c.json, config);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(render(config), kEmpty) << "a failed parse must leave the record unchanged";
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(render(config), c.want);
    }
  }
}

// The error says where the text goes wrong and, for a wrong type, which field it is.
TEST(ConfigParseTest, ErrorNamesThePlaceAndTheField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"port": 8080})",
       "line 1, column 10: json: cannot unmarshal number into field Config.port of type string"},
      {"{\n    \"host\": \"localhost\",\n}",
       "line 3, column 1: syntax error while parsing object key - unexpected '}'; expected "
       "string literal"},
  };
  for (const auto& [json, error] : cases) {
    Config config;
    auto got = configuration::Parse(json, config);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error(), error);
  }
}

// log_labels: on unless the file turns it off, a boolean in any letter case of its key, kept
// by a copy.
TEST(ConfigParseTest, LogLabels) {
  const struct {
    std::string json;
    bool parses;
    bool want;
  } cases[] = {
      {"{}", true, true},
      {R"({"log_labels": false})", true, false},
      {R"({"LOG_LABELS": false})", true, false},
      {R"({"log_labels": true})", true, true},
      {R"({"log_labels": null})", true, true},
      {R"({"log_labels": "false"})", false, true},
      {R"({"log_labels": 0})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config config;
    EXPECT_EQ(configuration::Parse(c.json, config).has_value(), c.parses);
    EXPECT_EQ(config.LogLabels, c.want);
    Config copy(config);
    EXPECT_EQ(copy.LogLabels, c.want);
  }
}

TEST(ConfigNewTest, DefaultsOnlyWhatIsEmpty) {
  Config empty;
  empty.New();
  EXPECT_EQ(empty.Port(), "8080");
  EXPECT_EQ(empty.Printer(), "zebra");
  EXPECT_EQ(empty.Online(), "1");
  EXPECT_EQ(empty.SecurePort, "");
  EXPECT_EQ(empty.Host, "");

  Config set;
  ASSERT_TRUE(configuration::Parse(R"({"port":"9000","printer":"Label"})", set));
  set.SetOnline("0");
  set.New();
  EXPECT_EQ(set.Port(), "9000");
  EXPECT_EQ(set.Printer(), "Label");
  EXPECT_EQ(set.Online(), "1");
}

TEST(ConfigTest, CopyTakesTheLockedFields) {
  Config a;
  a.Host = "h";
  a.SetPort("1");
  a.SetPrinter("p");
  a.SetOnline("0");
  Config b(a);
  Config c;
  c = a;
  for (const Config* x : {&b, &c}) {
    EXPECT_EQ(render(*x), render(a));
  }
  a.SetPrinter("changed");
  EXPECT_EQ(b.Printer(), "p");
}

// Writers and readers of the locked fields on several threads: under the sanitizers a
// missing lock shows as a data race or a torn string.
TEST(ConfigTest, LockedFieldsUnderConcurrency) {
  Config config;
  config.New();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&config, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          config.SetPrinter(i % 2 ? "a-rather-long-printer-name-that-allocates" : "b");
          config.SetPort(std::to_string(i));
        } else {
          std::string p = config.Printer();
          ASSERT_TRUE(p == "a-rather-long-printer-name-that-allocates" || p == "b" || p == "zebra");
          ASSERT_FALSE(config.Port().empty());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
