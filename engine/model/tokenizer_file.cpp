// Reads the tokenizer tables from "tokenizer/tokenizer.json": the file is
// scanned for "vocab", "merges" and "added_tokens" with a few small scanning
// functions; everything else in it is ignored. Every position is checked
// against the end of the text before it is read.
#include "model/tokenizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorn2 {
namespace {

using Text = std::string_view;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The "C" locale's white space; no byte of 0x80 or above.
bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skipSpace(Text text, size_t& pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at pos; -1 if any is not one. The caller checked
// that four characters remain.
int32_t hex4(Text text, size_t pos) {
  int32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int h = hexValue(text[pos + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Position just past the quoted key at or after `start`.
size_t findJsonKey(Text text, const std::string& key, size_t start) {
  const std::string quoted = "\"" + key + "\"";
  const size_t at = start <= text.size() ? text.find(quoted, start) : Text::npos;
  if (at == Text::npos) fail("missing tokenizer JSON key: " + key);
  return at + key.size() + 2;
}

void expectJsonChar(Text text, size_t& pos, char expected, const char* message) {
  skipSpace(text, pos);
  if (pos < text.size() && text[pos] == expected) {
    ++pos;
    return;
  }
  fail(message);
}

std::string parseJsonString(Text text, size_t& pos) {
  skipSpace(text, pos);
  if (pos >= text.size() || text[pos] != '"') fail("bad tokenizer JSON string");
  ++pos;
  std::string out;
  for (;;) {
    if (pos >= text.size()) fail("unterminated tokenizer JSON string");
    const char c = text[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= text.size()) fail("bad tokenizer JSON escape");
    const char e = text[pos++];
    switch (e) {
      case '"': case '\\': case '/': out.push_back(e); continue;
      case 'b': out.push_back('\x08'); continue;
      case 'f': out.push_back('\x0C'); continue;
      case 'n': out.push_back('\x0A'); continue;
      case 'r': out.push_back('\x0D'); continue;
      case 't': out.push_back('\x09'); continue;
      case 'u': break;
      default: fail("unsupported tokenizer JSON escape");
    }
    if (text.size() - pos < 4) fail("short unicode escape");
    const int32_t unit = hex4(text, pos);
    if (unit < 0) fail("bad tokenizer unicode escape");
    pos += 4;
    if (unit < 0xD800 || unit > 0xDFFF) {
      appendUtf8(out, static_cast<uint32_t>(unit));
      continue;
    }
    // A high surrogate directly followed by an escaped low surrogate is one
    // supplementary character. Any other surrogate has no UTF-8 form and
    // becomes U+FFFD; an escape after a lone high surrogate is read on its
    // own by the next turn of the loop.
    if (unit <= 0xDBFF && text.size() - pos >= 6 && text[pos] == '\\' && text[pos + 1] == 'u') {
      const int32_t low = hex4(text, pos + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos += 6;
        appendUtf8(out, 0x10000u + ((static_cast<uint32_t>(unit) - 0xD800u) << 10) +
                            (static_cast<uint32_t>(low) - 0xDC00u));
        continue;
      }
    }
    appendUtf8(out, 0xFFFD);
  }
}

int32_t parseJsonInteger(Text text, size_t& pos) {
  skipSpace(text, pos);
  if (pos >= text.size()) fail("bad tokenizer JSON integer");
  const size_t begin = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == begin) fail("bad tokenizer JSON integer");
  // Accumulated with a bound, so a run of any length gets the range message.
  int64_t value = 0;
  for (size_t i = begin; i < pos; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value >= (int64_t{1} << 31)) fail("tokenizer JSON integer is out of range");
  }
  return static_cast<int32_t>(value);
}

// The file must be one whole JSON object: brackets balanced outside strings,
// every string closed, only white space after the closing brace. A file cut
// short (a partial download or copy) fails here even when the three tables
// it holds were complete.
void checkWholeObject(Text text) {
  size_t pos = 0;
  skipSpace(text, pos);
  if (pos >= text.size() || text[pos] != '{') fail("tokenizer file is not a JSON object");
  std::string closers;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') ++pos;
      }
      if (pos >= text.size()) break;
    } else if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) fail("tokenizer file has unbalanced brackets");
      closers.pop_back();
      if (closers.empty()) break;
    }
  }
  if (pos >= text.size()) fail("tokenizer file is truncated");
  ++pos;
  skipSpace(text, pos);
  if (pos != text.size()) fail("tokenizer file has text after its JSON object");
}

// Reads a whole regular file of at most kMaxTokenizerFileBytes. Opening
// never blocks (a FIFO is refused after a non-blocking open).
std::string readTokenizerFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("cannot open tokenizer: " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("cannot open tokenizer: " + path);
  if (static_cast<uint64_t>(st.st_size) > kMaxTokenizerFileBytes) {
    fail("tokenizer file is too large: " + path);
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == text.size()) {
      // The file may have grown since fstat: read on, up to the cap.
      if (text.size() > kMaxTokenizerFileBytes) fail("tokenizer file is too large: " + path);
      text.resize(text.size() + 4096);
    }
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read tokenizer: " + path);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  if (text.size() > kMaxTokenizerFileBytes) fail("tokenizer file is too large: " + path);
  return text;
}

}  // namespace

Tokenizer::Tokenizer(const std::string& path) {
  buildByteTable();
  readTables(readTokenizerFile(path));
}

Tokenizer Tokenizer::fromText(std::string_view text) {
  Tokenizer t;
  t.buildByteTable();
  t.readTables(text);
  return t;
}

Tokenizer::~Tokenizer() = default;

// The GPT-2 byte-to-unicode table: printable bytes stand for themselves,
// the 68 others get U+0100 upwards in byte order.
void Tokenizer::buildByteTable() {
  bool direct[256] = {};
  for (int b = 0x21; b <= 0x7E; ++b) direct[b] = true;
  for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
  for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
  byteToUnicode.assign(256, std::string());
  uint32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    appendUtf8(byteToUnicode[b], direct[b] ? static_cast<uint32_t>(b) : next++);
  }
}

void Tokenizer::readTables(std::string_view text) {
  const size_t n = text.size();

  // "vocab": { "symbol": id, ... }
  size_t pos = findJsonKey(text, "vocab", 0);
  pos = text.find('{', pos);
  if (pos == Text::npos) fail("bad tokenizer vocab object");
  ++pos;
  skipSpace(text, pos);
  for (;;) {
    if (pos >= n) fail("unterminated tokenizer vocab");
    if (text[pos] == '}') break;
    std::string symbol = parseJsonString(text, pos);
    expectJsonChar(text, pos, ':', "bad vocab entry");
    const int32_t id = parseJsonInteger(text, pos);
    vocab.emplace(std::move(symbol), id);
    skipSpace(text, pos);
    if (pos >= n) fail("unterminated tokenizer vocab");
    if (text[pos] == ',') {
      ++pos;
    } else if (text[pos] != '}') {
      fail("bad vocab separator");
    }
    skipSpace(text, pos);
  }

  // "merges": [ ["left", "right"], ... ] after the vocab object.
  pos = findJsonKey(text, "merges", pos + 1);
  pos = text.find('[', pos);
  if (pos == Text::npos) fail("bad tokenizer merges array");
  ++pos;
  uint64_t rank = 0;
  for (;;) {
    skipSpace(text, pos);
    if (pos >= n) fail("unterminated tokenizer merges");
    if (text[pos] == ']') break;
    expectJsonChar(text, pos, '[', "bad BPE merge");
    std::string key = parseJsonString(text, pos);
    expectJsonChar(text, pos, ',', "bad BPE merge pair");
    key.push_back('\0');
    key += parseJsonString(text, pos);
    expectJsonChar(text, pos, ']', "bad BPE merge end");
    mergeRanks.emplace(std::move(key), rank);
    skipSpace(text, pos);
    if (pos >= n) fail("unterminated tokenizer merges");
    if (text[pos] == ',') {
      ++pos;
    } else if (text[pos] != ']') {
      fail("bad BPE merge separator");
    }
    ++rank;
  }

  // "added_tokens": [ {"id": n, "content": "text", ...}, ... ]
  pos = findJsonKey(text, "added_tokens", 0);
  pos = text.find('[', pos);
  if (pos == Text::npos) fail("bad tokenizer added_tokens array");
  ++pos;
  for (;;) {
    skipSpace(text, pos);
    if (pos >= n) fail("unterminated tokenizer added_tokens");
    if (text[pos] == ']') break;
    const size_t start = pos;
    const size_t close = text.find('}', start);
    if (close == Text::npos) fail("bad added token object");
    const size_t idKey = findJsonKey(text, "id", start);
    const size_t contentKey = findJsonKey(text, "content", start);
    if (idKey > close || contentKey > close) fail("bad added token fields");
    const size_t idColon = text.find(':', idKey);
    if (idColon == Text::npos || idColon >= close) fail("bad added token id");
    size_t at = idColon + 1;
    const int32_t id = parseJsonInteger(text, at);
    const size_t contentColon = text.find(':', contentKey);
    if (contentColon == Text::npos || contentColon >= close) fail("bad added token content");
    at = contentColon + 1;
    std::string content = parseJsonString(text, at);
    if (at > close) fail("bad added token content");
    addedTokens[std::move(content)] = id;
    pos = close + 1;
    skipSpace(text, pos);
    if (pos >= n) fail("unterminated tokenizer added_tokens");
    if (text[pos] == ',') {
      ++pos;
    } else if (text[pos] != ']') {
      fail("bad added token separator");
    }
  }

  checkWholeObject(text);
}

}  // namespace vorn2
