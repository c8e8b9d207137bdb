#include "proto/pblite/pblite.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace pblite {
namespace {

constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kInfinityText = "inf";

// The forms of one character in a written string: a \uXXXX escape, and a character beyond the
// basic plane in UTF-8 (what a stored pair of surrogate halves becomes).
constexpr size_t kUnitEscapeLength = 6;
constexpr size_t kSupplementaryLength = 4;
// A surrogate half encoded as if it were a character: ED A0-BF 80-BF.
constexpr size_t kEncodedHalfLength = 3;

// Strings are escaped into a chunk of this size before they go to the stream; a character needs
// at most kMaxEscapedChar bytes plus one spare, so a chunk is written out once fewer remain.
constexpr size_t kStringChunk = 256;
constexpr size_t kMaxEscapedChar = kUnitEscapeLength;
constexpr size_t kCharReserve = kMaxEscapedChar + 1;

// Null padding is copied from this run rather than written element by element: a stored section
// pads about a hundred elements between its last field below 200 and its source at 300.
constexpr char kNullRun[] =
    ",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null"
    ",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";
constexpr size_t kNullElementLength = sizeof(",null") - 1;
constexpr uint32_t kNullRunElements = (sizeof(kNullRun) - 1) / kNullElementLength;
static_assert(size_t{kNullRunElements} * kNullElementLength == sizeof(kNullRun) - 1);

// Longest "%.21g" text: sign, 21 digits, point, "e-308" and slack.
constexpr size_t kNumberBuffer = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that a string value copies unchanged: printable ASCII and DEL, without `"` and `\`.
constexpr bool IsPlain(unsigned char c) { return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\'; }

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = IsPlain(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

// Integers: the leading integer part of the number's text. "-0" is zero for every type.
template <typename T>
bool ConvertInteger(std::string_view text, T* value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if constexpr (std::is_unsigned_v<T>) {
    if (begin != end && *begin == '-') {
      T magnitude;
      auto [ptr, ec] = std::from_chars(begin + 1, end, magnitude);
      if (ec != std::errc() || magnitude != 0) return false;
      *value = 0;
      return true;
    }
  }
  auto [ptr, ec] = std::from_chars(begin, end, *value);
  return ec == std::errc();
}

// Whether a number text (of the grammar, not "inf") is at least 1 in magnitude. Used only for
// texts out of the floating type's range, which are then either huge or tiny.
bool MagnitudeAtLeastOne(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // Decimal exponent of the first significant digit, before the explicit exponent.
  int64_t lead = 0;
  bool found = false;
  int64_t integer_digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (!found && text[i] != '0') found = true;
    if (found) ++integer_digits;
  }
  if (found) {
    lead = integer_digits - 1;
  } else {
    int64_t zeros = 0;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && text[i] == '0'; ++i) ++zeros;
    }
    lead = -zeros - 1;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Saturates: any exponent beyond a million is as good as infinite for the decision.
    constexpr int64_t kExponentCap = 1000000;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), kExponentCap);
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

template <typename T>
bool ConvertFloating(std::string_view text, T* value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, *value, std::chars_format::general);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  const bool negative = *begin == '-';
  const T magnitude = MagnitudeAtLeastOne(text) ? std::numeric_limits<T>::infinity() : T(0);
  *value = negative ? -magnitude : magnitude;
  return true;
}

template <typename T>
bool ReadInteger(Reader* input, T* value) {
  std::string_view text;
  return PbLiteReadNumber(&text, input) && ConvertInteger(text, value);
}

template <typename T>
bool WriteInteger(T value, Writer* output) {
  char buffer[kNumberBuffer];
  char* room = output->Room(kNumberBuffer);
  char* target = room != nullptr ? room : buffer;
  auto [ptr, ec] = std::to_chars(target, target + kNumberBuffer, value);
  if (ec != std::errc()) return false;
  if (room != nullptr) {
    output->Advance(ptr);
    return true;
  }
  return output->Write(buffer, ptr - buffer);
}

void AppendUtf8(uint32_t code_point, std::string* value) {
  char bytes[4];
  size_t size;
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    size = 1;
  } else if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    size = 2;
  } else if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    size = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    size = 4;
  }
  value->append(bytes, size);
}

// Four hexadecimal digits at p (which has at least four bytes), either case.
bool ReadHex4(const char* p, uint32_t* code_unit) {
  uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    result = result << 4 | digit;
  }
  *code_unit = result;
  return true;
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

Reader::Reader(google::protobuf::io::ZeroCopyInputStream* input) : input_(input) {
  const void* data;
  int size;
  // Skips empty blocks; a stream without a block is an empty text.
  while (input_->Next(&data, &size)) {
    if (size > 0) {
      pos_ = static_cast<const char*>(data);
      end_ = pos_ + size;
      break;
    }
  }
}

Reader::~Reader() {
  if (end_ != pos_) input_->BackUp(static_cast<int>(end_ - pos_));
}

Writer::~Writer() {
  if (end_ != pos_) output_->BackUp(static_cast<int>(end_ - pos_));
}

void Writer::NoteReplacement() {
  if (report_ == nullptr) return;
  ++report_->replacements;
  const std::string_view record =
      record_id_ != nullptr ? std::string_view(*record_id_) : std::string_view(type_name_);
  for (const std::string& named : report_->records) {
    if (named == record) return;
  }
  if (report_->records.size() < WriteReport::kMaxRecords) {
    report_->records.emplace_back(record);
  } else {
    report_->more_records = true;
  }
}

bool Writer::WriteSlow(const char* data, size_t size) {
  for (;;) {
    const size_t room = end_ - pos_;
    const size_t chunk = size < room ? size : room;
    if (chunk != 0) std::memcpy(pos_, data, chunk);
    pos_ += chunk;
    data += chunk;
    size -= chunk;
    if (size == 0) return true;
    void* buffer;
    int buffer_size;
    if (!output_->Next(&buffer, &buffer_size)) {
      pos_ = end_ = nullptr;
      return false;
    }
    pos_ = static_cast<char*>(buffer);
    end_ = pos_ + buffer_size;
  }
}

bool PbLiteReadToken(bool consume, PbLiteToken* token, Reader* input) {
  const char* p = input->pos();
  const size_t left = input->end() - p;
  if (left == 0) {
    *token = PbLiteToken::kEnd;
    return true;
  }
  switch (*p) {
    case '[':
      *token = PbLiteToken::kArrayStart;
      break;
    case ']':
      *token = PbLiteToken::kArrayEnd;
      break;
    case ',':
      *token = PbLiteToken::kComma;
      break;
    case '"':
      *token = PbLiteToken::kString;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case 'I':
      *token = PbLiteToken::kNumber;
      return true;
    case 'n':
      if (left < 4 || std::memcmp(p, "null", 4) != 0) return false;
      *token = PbLiteToken::kNull;
      input->set_pos(p + 4);
      return true;
    case 't':
      if (left < 4 || std::memcmp(p, "true", 4) != 0) return false;
      *token = PbLiteToken::kTrue;
      input->set_pos(p + 4);
      return true;
    case 'f':
      if (left < 5 || std::memcmp(p, "false", 5) != 0) return false;
      *token = PbLiteToken::kFalse;
      input->set_pos(p + 5);
      return true;
    default:
      return false;
  }
  if (consume) input->set_pos(p + 1);
  return true;
}

bool PbLiteReadFieldIndex(int* field_index, PbLiteToken* token, Reader* input) {
  const char* p = input->pos();
  const char* end = input->end();
  // Every step consumes at least one byte of a block no longer than INT_MAX, so the index cannot
  // overflow.
  int index = *field_index;
  for (;;) {
    while (end - p >= 5 && std::memcmp(p, ",null", 5) == 0) {
      p += 5;
      ++index;
    }
    if (p == end) return false;
    if (*p == ',') {
      ++p;
      ++index;
      continue;
    }
    if (*p == 'n') {
      if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
      p += 4;
      continue;
    }
    break;
  }
  input->set_pos(p);
  if (*p == ']') {
    *field_index = -1;
    *token = PbLiteToken::kArrayEnd;
    return true;
  }
  *field_index = index;
  return PbLiteReadToken(false, token, input);
}

bool PbLiteReadNumber(std::string_view* text, Reader* input) {
  const char* begin = input->pos();
  const char* end = input->end();
  if (static_cast<size_t>(end - begin) >= kInfinity.size() &&
      std::memcmp(begin, kInfinity.data(), kInfinity.size()) == 0) {
    *text = kInfinityText;
    input->set_pos(begin + kInfinity.size());
    return true;
  }
  const char* p = begin;
  if (p < end && *p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (++p < end && IsDigit(*p)) {
    }
  } else {
    return false;
  }
  if (p < end && *p == '.') {
    while (++p < end && IsDigit(*p)) {
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (++p < end && IsDigit(*p)) {
    }
  }
  if (p == end || (*p != ',' && *p != ']' && *p != '"' && *p != '}')) return false;
  *text = std::string_view(begin, p - begin);
  input->set_pos(p);
  return true;
}

bool PbLiteReadQuotedNumber(std::string_view* text, Reader* input) {
  if (input->Peek() != '"') return false;
  input->set_pos(input->pos() + 1);
  if (!PbLiteReadNumber(text, input) || input->Peek() != '"') return false;
  input->set_pos(input->pos() + 1);
  return true;
}

bool PbLiteReadString(std::string* value, Reader* input) {
  const char* p = input->pos();
  const char* end = input->end();
  for (;;) {
    const char* run = p;
    while (p < end && *p != '"' && *p != '\\') ++p;
    value->append(run, p - run);
    if (p == end) return false;
    if (*p == '"') {
      input->set_pos(p + 1);
      return true;
    }
    if (++p == end) return false;
    const char c = *p++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        value->push_back(c);
        break;
      case 'b':
        value->push_back('\b');
        break;
      case 'f':
        value->push_back('\f');
        break;
      case 'n':
        value->push_back('\n');
        break;
      case 'r':
        value->push_back('\r');
        break;
      case 't':
        value->push_back('\t');
        break;
      case 'u': {
        uint32_t unit;
        if (end - p < 4 || !ReadHex4(p, &unit)) return false;
        p += 4;
        // A pair written as two escapes is one character beyond the basic plane; converting
        // the halves one by one would give ill-formed UTF-8.
        uint32_t low;
        if (IsHighSurrogate(unit) && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
            ReadHex4(p + 2, &low) && IsLowSurrogate(low)) {
          p += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(unit, value);
        break;
      }
      default:
        return false;
    }
  }
}

bool PbLiteReadInt32(Reader* input, int32_t* value) { return ReadInteger(input, value); }
bool PbLiteReadUint32(Reader* input, uint32_t* value) { return ReadInteger(input, value); }
bool PbLiteReadInt64(Reader* input, int64_t* value) { return ReadInteger(input, value); }
bool PbLiteReadUint64(Reader* input, uint64_t* value) { return ReadInteger(input, value); }

bool PbLiteReadFixed64(Reader* input, uint64_t* value) {
  std::string_view text;
  return PbLiteReadQuotedNumber(&text, input) && ConvertInteger(text, value);
}

bool PbLiteReadFloat(Reader* input, float* value) {
  std::string_view text;
  return PbLiteReadNumber(&text, input) && ConvertFloating(text, value);
}

bool PbLiteReadDouble(Reader* input, double* value) {
  std::string_view text;
  return PbLiteReadNumber(&text, input) && ConvertFloating(text, value);
}

bool PbLiteReadBool(bool numeric_booleans, PbLiteToken token, Reader* input, bool* value) {
  if (!numeric_booleans) {
    if (token != PbLiteToken::kTrue && token != PbLiteToken::kFalse) return false;
    *value = token == PbLiteToken::kTrue;
    return true;
  }
  std::string_view text;
  if (token != PbLiteToken::kNumber || !PbLiteReadNumber(&text, input)) return false;
  if (text == "1") {
    *value = true;
  } else if (text == "0") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

bool PbLiteReadStringValue(Reader* input, std::string* value) {
  PbLiteToken token;
  return PbLiteReadToken(true, &token, input) && token == PbLiteToken::kString &&
         PbLiteReadString(value, input);
}

bool PbLiteAdvanceToField(uint32_t field_number, uint32_t* position, Writer* output) {
  uint32_t at = *position;
  if (at > field_number) return false;
  if (at == 0 && field_number > 0) {
    if (!output->Write("null", 4)) return false;
    at = 1;
  }
  for (uint32_t missing = field_number - at; missing > 0;) {
    const uint32_t run = missing < kNullRunElements ? missing : kNullRunElements;
    if (!output->Write(kNullRun, size_t{run} * kNullElementLength)) return false;
    missing -= run;
  }
  *position = field_number + 1;
  return output->Put(',');
}

bool PbLiteWriteRaw(const char* data, int size, Writer* output) {
  return size <= 0 || output->Write(data, static_cast<size_t>(size));
}

namespace {

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what an ill-formed subpart of a string is written as.
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kReplacementLength = sizeof(kReplacement) - 1;

// `\u` and four lowercase hexadecimal digits of `unit`: kUnitEscapeLength bytes.
void WriteUnitEscape(uint32_t unit, char* out) {
  constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'u';
  out[2] = kHex[(unit >> 12) & 0xF];
  out[3] = kHex[(unit >> 8) & 0xF];
  out[4] = kHex[(unit >> 4) & 0xF];
  out[5] = kHex[unit & 0xF];
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The surrogate half encoded by the three bytes at p (ED A0-BF 80-BF), or 0 when they are none.
uint32_t EncodedSurrogate(const unsigned char* p, const unsigned char* stop) {
  if (static_cast<size_t>(stop - p) < kEncodedHalfLength || p[0] != 0xED || p[1] < 0xA0 ||
      p[1] > 0xBF || !IsContinuation(p[2])) {
    return 0;
  }
  return 0xD000 | ((uint32_t{p[1]} & 0x3F) << 6) | (p[2] & 0x3F);
}

}  // namespace

bool PbLiteEscapeUtf8Char(const char** cursor, const char* end, char* out, size_t out_capacity,
                          size_t* out_length, bool* replaced) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*cursor);
  const unsigned char* stop = reinterpret_cast<const unsigned char*>(end);
  if (p >= stop) return false;
  if (replaced != nullptr) *replaced = false;
  const unsigned char c = *p;
  if (kPlain.plain[c]) {
    if (out_capacity < 1) return false;
    out[0] = static_cast<char>(c);
    *cursor += 1;
    *out_length = 1;
    return true;
  }
  char short_escape = 0;
  switch (c) {
    case '\b':
      short_escape = 'b';
      break;
    case '\t':
      short_escape = 't';
      break;
    case '\n':
      short_escape = 'n';
      break;
    case '\f':
      short_escape = 'f';
      break;
    case '\r':
      short_escape = 'r';
      break;
    case '"':
    case '\\':
      short_escape = static_cast<char>(c);
      break;
    default:
      break;
  }
  if (short_escape != 0) {
    if (out_capacity < 2) return false;
    out[0] = '\\';
    out[1] = short_escape;
    *cursor += 1;
    *out_length = 2;
    return true;
  }
  if (c < 0x20) {
    if (out_capacity < kUnitEscapeLength) return false;
    WriteUnitEscape(c, out);
    *cursor += 1;
    *out_length = kUnitEscapeLength;
    return true;
  }

  // The length of the sequence that the lead byte begins and the range of its second byte, which
  // excludes the overlong forms (E0 80-9F, F0 80-8F) and code points beyond U+10FFFF (F4 90-BF).
  // ED takes the whole range: its A0-BF forms are the surrogate halves, handled below.
  size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) second_low = 0xA0;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) second_low = 0x90;
    if (c == 0xF4) second_high = 0x8F;
  }
  // How many bytes form a prefix of a well-formed sequence: all `length` of them, or the maximal
  // ill-formed subpart (at least the lead byte), which becomes one U+FFFD.
  size_t valid = 1;
  if (length != 0) {
    const size_t available = std::min<size_t>(length, stop - p);
    if (valid < available && p[1] >= second_low && p[1] <= second_high) {
      ++valid;
      while (valid < available && IsContinuation(p[valid])) ++valid;
    }
  }
  if (valid < length || length == 0) {
    if (out_capacity < kReplacementLength) return false;
    std::memcpy(out, kReplacement, kReplacementLength);
    *cursor += valid;
    *out_length = kReplacementLength;
    if (replaced != nullptr) *replaced = true;
    return true;
  }

  if (const uint32_t half = EncodedSurrogate(p, stop); half != 0) {
    // A high half with its low half at once after it: the character of the pair.
    const uint32_t low = IsHighSurrogate(half) ? EncodedSurrogate(p + kEncodedHalfLength, stop) : 0;
    if (IsLowSurrogate(low)) {
      if (out_capacity < kSupplementaryLength) return false;
      const uint32_t code_point = 0x10000 + ((half - 0xD800) << 10) + (low - 0xDC00);
      out[0] = static_cast<char>(0xF0 | code_point >> 18);
      out[1] = static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
      out[2] = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
      out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
      *cursor += 2 * kEncodedHalfLength;
      *out_length = kSupplementaryLength;
      return true;
    }
    if (out_capacity < kUnitEscapeLength) return false;
    WriteUnitEscape(half, out);
    *cursor += kEncodedHalfLength;
    *out_length = kUnitEscapeLength;
    return true;
  }
  // U+2028 and U+2029 end a line in JavaScript source.
  if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    if (out_capacity < kUnitEscapeLength) return false;
    std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", kUnitEscapeLength);
    *cursor += 3;
    *out_length = kUnitEscapeLength;
    return true;
  }
  if (out_capacity < length) return false;
  std::memcpy(out, p, length);
  *cursor += length;
  *out_length = length;
  return true;
}

bool PbLiteWriteString(const std::string& value, Writer* output) {
  if (!output->Put('"')) return false;
  char chunk[kStringChunk];
  size_t used = 0;
  const char* p = value.data();
  const char* end = p + value.size();
  while (p < end) {
    if (used + kCharReserve > kStringChunk) {
      if (!output->Write(chunk, used)) return false;
      used = 0;
    }
    // Runs of plain bytes are copied in one go, as far as the chunk's reserve allows.
    const char* run = p;
    const char* run_end = p + std::min<size_t>(end - p, kStringChunk - kCharReserve + 1 - used);
    while (p < run_end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
    if (p != run) {
      std::memcpy(chunk + used, run, p - run);
      used += p - run;
      continue;
    }
    size_t length;
    bool replaced;
    // Cannot fail: a character is left and the chunk has room for the longest form.
    if (!PbLiteEscapeUtf8Char(&p, end, chunk + used, kStringChunk - used, &length, &replaced)) {
      return false;
    }
    used += length;
    if (replaced) output->NoteReplacement();
  }
  return output->Write(chunk, used) && output->Put('"');
}

bool PbLiteWriteInt32(int32_t value, Writer* output) { return WriteInteger(value, output); }
bool PbLiteWriteUint32(uint32_t value, Writer* output) { return WriteInteger(value, output); }
bool PbLiteWriteInt64(int64_t value, Writer* output) { return WriteInteger(value, output); }
bool PbLiteWriteUint64(uint64_t value, Writer* output) { return WriteInteger(value, output); }

bool PbLiteWriteFixed64(uint64_t value, Writer* output) {
  return output->Put('"') && WriteInteger(value, output) && output->Put('"');
}

bool PbLiteWriteDouble(double value, Writer* output) {
  if (!std::isfinite(value)) return output->Write(kInfinity.data(), kInfinity.size());
  // Twenty-one significant digits, as "%.21g" gives them.
  constexpr int kSignificantDigits = 21;
  char buffer[kNumberBuffer];
  char* room = output->Room(kNumberBuffer);
  char* target = room != nullptr ? room : buffer;
  auto [ptr, ec] = std::to_chars(target, target + kNumberBuffer, value, std::chars_format::general,
                                 kSignificantDigits);
  if (ec != std::errc()) return false;
  if (room != nullptr) {
    output->Advance(ptr);
    return true;
  }
  return output->Write(buffer, ptr - buffer);
}

bool PbLiteWriteBool(bool numeric_booleans, bool value, Writer* output) {
  if (numeric_booleans) return output->Put(value ? '1' : '0');
  return value ? output->Write("true", 4) : output->Write("false", 5);
}

}  // namespace pblite
