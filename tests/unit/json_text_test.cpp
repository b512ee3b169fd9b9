// The driver's own compact writer gives the JSON library's FastWriter text byte for byte, for
// every kind of value a host can put into the report through its address: the library of this
// build is asked for the expected text, and the cases that decide the form also state it.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <pthread.h>
#include <unistd.h>

#include "json_text.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kaldrix_test {
namespace {

std::string library(const Json::Value& v) { return Json::FastWriter().write(v); }

Json::Value text(const char* bytes, std::size_t n) { return Json::Value(bytes, bytes + n); }
template <std::size_t N>
Json::Value text(const char (&bytes)[N]) {
  return text(bytes, N - 1);
}

struct Case {
  const char* what;
  Json::Value value;
  const char* expected;  // the library's text without its line feed, where it decides the form
};

TEST(JsonText, StringsAreEscapedAsTheLibraryEscapesThem) {
  const Case cases[] = {
      {"plain ASCII, '/' and DEL kept", text("a/b\x7f"), "\"a/b\x7f\""},
      {"quote, backslash, short escapes", text("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")"},
      {"other controls and NUL as \\u", text("\x01\x1f\0z"), R"("\u0001\u001f\u0000z")"},
      {"two-byte character", text("\xc3\xa9"), R"("\u00e9")"},
      {"CJK signal name", text("环境温度"), R"("\u73af\u5883\u6e29\u5ea6")"},
      {"outside the BMP: a surrogate pair", text("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {"lone continuation byte takes the next byte with it", text("\x80" "AB"),
       R"("\ufffdB")"},
      {"overlong encodings", text("\xc0\x80\xe0\x80\x80"), R"("\ufffd\ufffd")"},
      {"an encoded surrogate", text("\xed\xa0\x80"), R"("\ufffd")"},
      {"truncated at the end", text("x\xe6\x88"), R"("x\ufffd\ufffd")"},
      {"truncated four-byte start", text("\xf0\x9f"), R"("\ufffd\ufffd")"},
      {"beyond U+10FFFF: ten bits in each half", text("\xf7\xbf\xbf\xbf\xf4\x90\x80\x80"),
       R"("\udbbf\udfff\ud800\udc00")"},
      {"bytes that start nothing", text("\xf8\xff"), R"("\ufffd\ufffd")"},
      {"a quote swallowed as a continuation byte", text("\xc3\"x"), R"("\u00e2x")"},
      {"empty", text(""), R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kaldrix::FastWriterText(c.value), library(c.value));
    EXPECT_EQ(kaldrix::FastWriterText(c.value), std::string(c.expected) + "\n");
    // The same bytes as a member name.
    Json::Value object(Json::objectValue);
    const char* b = nullptr;
    const char* e = nullptr;
    ASSERT_TRUE(c.value.getString(&b, &e));
    object[std::string(b, e)] = 1;
    EXPECT_EQ(kaldrix::FastWriterText(object), library(object));
  }
}

TEST(JsonText, NumbersAndOtherScalarsAreTheLibrarysText) {
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"null", Json::Value(), "null"},
      {"true", Json::Value(true), "true"},
      {"false", Json::Value(false), "false"},
      {"zero int", Json::Value(0), "0"},
      {"smallest int64", Json::Value(std::numeric_limits<Json::Int64>::min()),
       "-9223372036854775808"},
      {"largest uint64", Json::Value(std::numeric_limits<Json::UInt64>::max()),
       "18446744073709551615"},
      {"real with no point gets .0", Json::Value(56.0), "56.0"},
      {"negative zero", Json::Value(-0.0), "-0.0"},
      {"17 digits", Json::Value(0.1), "0.10000000000000001"},
      {"single precision widened", Json::Value(25.299999237060547), "25.299999237060547"},
      {"17 digits still fixed", Json::Value(1e16), "10000000000000000.0"},
      {"exponent from 1e17 on", Json::Value(1e17), "1e+17"},
      {"three-digit exponent", Json::Value(1e300), "1.0000000000000001e+300"},
      {"small exponent", Json::Value(1e-7), "9.9999999999999995e-08"},
      {"subnormal", Json::Value(std::numeric_limits<double>::denorm_min()),
       "4.9406564584124654e-324"},
      {"largest double", Json::Value(std::numeric_limits<double>::max()),
       "1.7976931348623157e+308"},
      {"tie rounded to even", Json::Value(140737488355328.125), "140737488355328.12"},
      {"not a number", Json::Value(std::nan("")), "null"},
      {"infinity", Json::Value(inf), "1e+9999"},
      {"minus infinity", Json::Value(-inf), "-1e+9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kaldrix::FastWriterText(c.value), library(c.value));
    EXPECT_EQ(kaldrix::FastWriterText(c.value), std::string(c.expected) + "\n");
  }
}

TEST(JsonText, NestedValuesAreTheLibrarysText) {
  Json::Value sparse(Json::arrayValue);
  sparse[3] = 1.5;  // indices 0 to 2 hold nothing: the library writes null for them
  sparse[0] = Json::Value(Json::objectValue);
  Json::Value members(Json::objectValue);
  members["b"] = 2;
  members["a"] = Json::Value(Json::arrayValue);
  members[std::string("a\0b", 3)] = "nul in a name";
  members["\xe7\xb3\xbb"]["AlertArray"]["x"] = true;
  members["a"].append(Json::Value(Json::objectValue));
  members["a"].append(Json::Value());
  const Case cases[] = {
      {"empty object", Json::Value(Json::objectValue), "{}"},
      {"empty array", Json::Value(Json::arrayValue), "[]"},
      {"array with holes", sparse, "[{},null,null,1.5]"},
      {"members in byte order, nested", members,
       R"({"a":[{},null],"a\u0000b":"nul in a name","b":2,"\u7cfb":{"AlertArray":{"x":true}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kaldrix::FastWriterText(c.value), library(c.value));
    EXPECT_EQ(kaldrix::FastWriterText(c.value), std::string(c.expected) + "\n");
  }
}

// Texts longer than one chunk of the writer, and strings longer than a chunk by themselves.
TEST(JsonText, LongTextsAreWholeAcrossChunks) {
  Json::Value report(Json::objectValue);
  for (int i = 0; i < 3000; ++i)
    report["出线支路" + std::to_string(i) + "电流"] = i / 100.0;
  std::string long_name;
  for (int i = 0; i < 5000; ++i) long_name += "告警\"";
  report["long"] = long_name;
  report[long_name] = Json::Value(Json::arrayValue);
  const std::string expected = library(report);
  kaldrix::JsonText kept;
  for (int pass = 0; pass < 2; ++pass) {  // and again into the chunks of the first text
    kaldrix::WriteFastWriterText(report, kept);
    ASSERT_EQ(kept.size(), expected.size());
    EXPECT_EQ(kept.str(), expected);
  }
  kaldrix::WriteFastWriterText(Json::Value(1), kept);  // a shorter text leaves nothing behind
  EXPECT_EQ(kept.str(), "1\n");
}

// Nesting far deeper than a host thread's stack would take by recursion: the writer keeps its own
// stack, so it writes this on a small one.
TEST(JsonText, DeepNestingNeedsNoDeepStack) {
  constexpr int kDepth = 20000;  // arrays in objects in arrays ...
  Json::Value root(Json::arrayValue);
  Json::Value* v = &root;
  std::string expected;
  for (int i = 0; i < kDepth; ++i) {
    if (v->isArray()) {
      expected += "[";
      v = &v->append(Json::Value(Json::objectValue));
    } else {
      expected += "{\"k\":";
      v = &((*v)["k"] = Json::Value(Json::arrayValue));
    }
  }
  expected += v->isArray() ? "[]" : "{}";
  for (int i = kDepth - 1; i >= 0; --i) expected += i % 2 == 0 ? "]" : "}";
  expected += "\n";

  struct Job {
    const Json::Value* root;
    std::string out;
  } job{&root, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr,
                           [](void* p) -> void* {
                             auto* j = static_cast<Job*>(p);
                             j->out = kaldrix::FastWriterText(*j->root);
                             return nullptr;
                           },
                           &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.out, expected);
}

// Where the C locale writes another decimal point, the library still writes its own text: ','
// becomes '.', and any other point stays, with ".0" added since no '.' is seen.
TEST(JsonText, RealsFollowTheLibraryUnderOtherLocales) {
  const char* dir = std::getenv("TMPDIR");
  std::string locales = std::string(dir != nullptr ? dir : "/tmp") + "/kaldrix-locales-XXXXXX";
  ASSERT_NE(mkdtemp(&locales[0]), nullptr);
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  setenv("LOCPATH", locales.c_str(), 1);
  int tried = 0;
  for (const char* name : {"de_DE", "ps_AF"}) {
    const std::string command = "localedef -i " + std::string(name) + " -f UTF-8 " + locales +
                                "/" + name + ".UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) continue;
    if (std::setlocale(LC_NUMERIC, (std::string(name) + ".UTF-8").c_str()) == nullptr) continue;
    ++tried;
    SCOPED_TRACE(name);
    Json::Value values(Json::arrayValue);
    for (double d : {54.5, 0.1, 56.0, -0.0, 1e21, 25.299999237060547}) values.append(d);
    EXPECT_EQ(kaldrix::FastWriterText(values), library(values));
    std::setlocale(LC_NUMERIC, before.c_str());
  }
  unsetenv("LOCPATH");
  std::setlocale(LC_NUMERIC, before.c_str());
  std::system(("rm -rf " + locales).c_str());
  if (tried == 0) GTEST_SKIP() << "no locale could be made here (localedef, locales)";
}

}  // namespace
}  // namespace kaldrix_test
