#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "model/tokenizer.h"
#include "paths.h"

namespace {

using vorn2::Tokenizer;

std::string errorOf(const std::string& text) {
  try {
    Tokenizer::fromText(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string errorOfFile(const std::string& path) {
  try {
    Tokenizer t(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The vocab key of a document whose vocab holds one entry written as `raw`.
std::string decodedKey(const std::string& raw) {
  const Tokenizer t = Tokenizer::fromText("{\"vocab\": {\"" + raw +
                                          "\": 7}, \"merges\": [], \"added_tokens\": []}");
  EXPECT_EQ(t.vocab.size(), 1u);
  return t.vocab.empty() ? std::string() : t.vocab.begin()->first;
}

TEST(TokenizerFile, ByteTableMapsEveryByteToADistinctSymbol) {
  const Tokenizer t = Tokenizer::fromText(R"({"vocab":{},"merges":[],"added_tokens":[]})");
  ASSERT_EQ(t.byteToUnicode.size(), 256u);
  std::set<std::string> distinct(t.byteToUnicode.begin(), t.byteToUnicode.end());
  EXPECT_EQ(distinct.size(), 256u);
  int oneByte = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string& s = t.byteToUnicode[b];
    if (s.size() == 1) {
      ++oneByte;
      EXPECT_EQ(static_cast<unsigned char>(s[0]), b);
      EXPECT_TRUE(b >= 0x21 && b <= 0x7E) << b;
    } else {
      EXPECT_EQ(s.size(), 2u) << b;
    }
  }
  EXPECT_EQ(oneByte, 94);
  EXPECT_EQ(t.byteToUnicode[0x41], "A");
  EXPECT_EQ(t.byteToUnicode[0x20], "\xC4\xA0");  // U+0120
  EXPECT_EQ(t.byteToUnicode[0x0A], "\xC4\x8A");  // U+010A
  EXPECT_EQ(t.byteToUnicode[0x00], "\xC4\x80");  // U+0100
  EXPECT_EQ(t.byteToUnicode[0xAD], "\xC5\x83");  // U+0143
  EXPECT_EQ(t.byteToUnicode[0xE9], "\xC3\xA9");  // stands for itself
}

TEST(TokenizerFile, ReadsTablesWithTheirDuplicateRules) {
  const Tokenizer t = Tokenizer::fromText(R"({
    "added_tokens": [
      {"id": 10, "content": "<a>", "special": true},
      {"special": false, "content": "<b>", "id": 11},
      {"id": 12, "content": "<a>"},
    ],
    "model": {
      "vocab": { "x": 0, "y": 1, "x": 5, "xy": 2147483647, "z": 0003, },
      "merges": [ ["x", "y"], [ "y" , "z" ], ["x", "y"], ["xy", "z"], ]
    }
  })");
  EXPECT_EQ(t.vocab.size(), 4u);
  EXPECT_EQ(t.vocab.at("x"), 0);  // the first id of a text wins
  EXPECT_EQ(t.vocab.at("xy"), 2147483647);
  EXPECT_EQ(t.vocab.at("z"), 3);
  ASSERT_EQ(t.mergeRanks.size(), 3u);
  EXPECT_EQ(t.mergeRanks.at(std::string("x\0y", 3)), 0u);
  EXPECT_EQ(t.mergeRanks.at(std::string("y\0z", 3)), 1u);
  EXPECT_EQ(t.mergeRanks.at(std::string("xy\0z", 4)), 3u);  // the duplicate used up rank 2
  ASSERT_EQ(t.addedTokens.size(), 2u);
  EXPECT_EQ(t.addedTokens.at("<a>"), 12);  // the last id of a text wins
  EXPECT_EQ(t.addedTokens.at("<b>"), 11);
}

TEST(TokenizerFile, EmptyTablesAreAccepted) {
  const Tokenizer t = Tokenizer::fromText(R"({"added_tokens":[ ],"vocab":{ },"merges":[ ]})");
  EXPECT_TRUE(t.vocab.empty());
  EXPECT_TRUE(t.mergeRanks.empty());
  EXPECT_TRUE(t.addedTokens.empty());
}

TEST(TokenizerFile, DecodesEscapes) {
  const struct {
    const char* raw;
    std::string bytes;
  } cases[] = {
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\u0041\u07FF\u20AC)", "A\xDF\xBF\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // U+1F600
      {R"(\/\"\\\b\f\n\r\t)", "/\"\\\b\f\n\r\t"},
      {"raw \x01\xff", "raw \x01\xff"},  // unescaped bytes are kept as they are
      // A surrogate outside a high-low pair becomes U+FFFD, never invalid UTF-8.
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\ude00x)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ud83dx\ude00)", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodedKey(c.raw), c.bytes) << c.raw;
  }
}

TEST(TokenizerFile, MalformedTextFailsWithItsMessage) {
  const std::string tail = R"(, "merges": [], "added_tokens": []})";
  const std::string head = R"({"added_tokens": [], "vocab": {}, "merges": [)";
  const std::string start = R"({"vocab": {}, "merges": [], "added_tokens": [)";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"merges": [], "added_tokens": []})", "missing tokenizer JSON key: vocab"},
      {R"({"vocab": 5})", "bad tokenizer vocab object"},
      {R"({"vocab": {"a": 1)", "unterminated tokenizer vocab"},
      {R"({"vocab": {"a": 1,)", "unterminated tokenizer vocab"},
      {R"({"vocab": {"a" 1})" + tail, "bad vocab entry"},
      {R"({"vocab": {"a": 1; "b": 2})" + tail, "bad vocab separator"},
      {R"({"vocab": {"a": -1})" + tail, "bad tokenizer JSON integer"},
      {R"({"vocab": {"a": "1"})" + tail, "bad tokenizer JSON integer"},
      {R"({"vocab": {"a": )", "bad tokenizer JSON integer"},
      {R"({"vocab": {"a": 2147483648})" + tail, "tokenizer JSON integer is out of range"},
      {R"({"merges": [], "vocab": {}, "added_tokens": []})", "missing tokenizer JSON key: merges"},
      {R"({"vocab": {}, "merges": 3})", "bad tokenizer merges array"},
      {head + R"(["a", "b"])", "unterminated tokenizer merges"},
      {head + R"("a b"]})", "bad BPE merge"},
      {head + R"(["a" "b"]]})", "bad BPE merge pair"},
      {head + R"(["a", "b", "c"]]})", "bad BPE merge end"},
      {head + R"(["a", "b"] ["c", "d"]]})", "bad BPE merge separator"},
      {R"({"vocab": {}, "merges": []})", "missing tokenizer JSON key: added_tokens"},
      {R"({"vocab": {}, "merges": [], "added_tokens": 1})", "bad tokenizer added_tokens array"},
      {start + R"({"id": 1, "content": "a"})", "unterminated tokenizer added_tokens"},
      {start + R"({"id": 1, "content": "a")", "bad added token object"},
      {start + R"({"content": "a"}, {"id": 2, "content": "b"}]})", "bad added token fields"},
      {start + R"({"id": 1}])", "missing tokenizer JSON key: content"},
      {start + R"({"content": "a", "id" 1}])", "bad added token id"},
      {start + R"({"id": 1, "content" "a"}])", "bad added token content"},
      {start + R"({"id": 1, "content": "a}b"}]})", "bad added token content"},
      {start + R"({"id": 1, "content": "a"} {"id": 2, "content": "b"}]})",
       "bad added token separator"},
      {R"({"vocab": {a: 1})" + tail, "bad tokenizer JSON string"},
      {R"({"vocab": {"abc)", "unterminated tokenizer JSON string"},
      {R"({"vocab": {"ab\)", "bad tokenizer JSON escape"},
      {R"({"vocab": {"a\x": 1})" + tail, "unsupported tokenizer JSON escape"},
      {R"({"vocab": {"a\u00)", "short unicode escape"},
      {R"({"vocab": {"a\u00g1": 1})" + tail, "bad tokenizer unicode escape"},
      // The file ends inside a surrogate pair.
      {R"({"vocab": {"\ud83d\ude)", "short unicode escape"},
      {R"({"vocab": {"\ud83d\)", "bad tokenizer JSON escape"},
      {R"({"vocab": {"\ud83d)", "unterminated tokenizer JSON string"},
      {"", "missing tokenizer JSON key: vocab"},
      // The tables are complete but the file is not one whole JSON object.
      {R"({"vocab": {}, "merges": [], "added_tokens": [])", "tokenizer file is truncated"},
      {R"({"vocab": {}, "merges": [], "added_tokens": [], "x": "})", "tokenizer file is truncated"},
      {R"({"vocab": {}], "merges": [], "added_tokens": []})", "tokenizer file has unbalanced brackets"},
      {R"({"vocab": {}, "merges": [], "added_tokens": []}})", "tokenizer file has text after its JSON object"},
      {R"(["vocab", {}, "merges", [], "added_tokens", []])", "tokenizer file is not a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.text), c.message) << c.text;
  }
}

TEST(TokenizerFile, IntegersOfAnyLengthGetTheRangeMessage) {
  for (const char* digits : {"99999999999999999999", "9223372036854775808", "00000000000000000002147483648"}) {
    EXPECT_EQ(errorOf(std::string(R"({"vocab": {"a": )") + digits + "}}"), "tokenizer JSON integer is out of range")
        << digits;
  }
  EXPECT_EQ(Tokenizer::fromText(R"({"vocab": {"a": 00000000000000000002147483647}, "merges": [], "added_tokens": []})")
                .vocab.at("a"),
            2147483647);
}

TEST(TokenizerFile, FileErrorsNameThePath) {
  vorn_test::TempDir dir;
  const std::string missing = (dir / "none" / "tokenizer.json").string();
  EXPECT_EQ(errorOfFile(missing), "cannot open tokenizer: " + missing);

  const std::string folder = (dir / "tokenizer.json").string();
  std::filesystem::create_directory(folder);
  EXPECT_EQ(errorOfFile(folder), "cannot open tokenizer: " + folder);

  // A FIFO is refused at once instead of blocking on a writer.
  const std::string fifo = (dir / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOfFile(fifo), "cannot open tokenizer: " + fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  // Files beyond the size cap are refused before they are read (sparse).
  const std::string big = (dir / "big.json").string();
  writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), vorn2::kMaxTokenizerFileBytes + 1), 0);
  EXPECT_EQ(errorOfFile(big), "tokenizer file is too large: " + big);
}

TEST(TokenizerFile, ReadsTheRealFileAndRejectsEveryTruncation) {
  const auto path = vorn_test::tokenizerJsonPath();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "run scripts/fetch-test-data.sh";
  const Tokenizer t(path.string());
  EXPECT_EQ(t.vocab.size(), 151643u);
  EXPECT_EQ(t.mergeRanks.size(), 151387u);
  EXPECT_EQ(t.addedTokens.size(), 26u);
  EXPECT_EQ(t.addedTokens.at("<|im_start|>"), 151644);
  EXPECT_EQ(t.addedTokens.at("<|im_end|>"), 151645);
  EXPECT_EQ(t.vocab.at("user"), 872);
  EXPECT_EQ(t.vocab.at("\xC4\x8A"), 198);  // line feed
  EXPECT_EQ(t.mergeRanks.at("\xC4\xA0" + std::string(1, '\0') + "\xC4\xA0"), 0u);

  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cuts inside the added tokens, the vocab (in a string, an escape, a
  // number) and the merges; every prefix fails cleanly.
  for (const size_t cut : {size_t{0}, size_t{70}, size_t{400}, size_t{6070}, size_t{6083},
                           text.find("\\\"") + 1, size_t{2000000}, text.find("\"merges\"") + 12,
                           text.size() / 2, text.rfind(']'), text.size() - 1}) {
    EXPECT_THROW(Tokenizer::fromText(std::string_view(text).substr(0, cut)), std::runtime_error)
        << "cut at " << cut;
  }
}

}  // namespace
