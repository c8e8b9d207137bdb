// Lexical layer of the PbLite codec, shared by the code that protoc-gen-pblite generates for every
// message class with a codec.
//
// PbLite writes a message as a JSON array whose element N holds field N: `[null,5,null,"a"]`.
// Outside strings the text holds no whitespace. The generated per-message code walks the fields in
// number order and calls these helpers for every token, number, string and null run; it holds no
// lexical logic of its own.
//
// Contract:
//  - A Reader takes the whole text as the input stream's single block when it is constructed and
//    gives back the unread rest with one BackUp when it is destroyed. Reading from a stream that
//    hands the text out in several blocks is not supported: only the first block is read.
//  - A Writer fills the output stream's buffers directly and gives back the unused rest of the
//    last buffer when it is destroyed, so the stream holds exactly the bytes written.
//  - Every function returns false on bad input or a refused buffer and then leaves the message,
//    stream or string as far as it got; callers that need all or nothing use a fresh message.
//  - Numbers are formatted and converted with <charconv>, so the host's locale plays no part.
//  - The written text is valid UTF-8 and can stand inside JavaScript source, whatever bytes the
//    message's strings hold: see PbLiteEscapeUtf8Char. A write fails only when the stream refuses
//    a buffer. The codec cannot log; a caller that wants to hear of replaced bytes attaches a
//    WriteReport to the write and logs it.
//
// Thread safety: nothing here keeps state beyond its arguments. A Reader or Writer belongs to one
// thread; the message being read or written must not change meanwhile.
#ifndef ORVA_PROTO_PBLITE_PBLITE_H_
#define ORVA_PROTO_PBLITE_PBLITE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>

namespace pblite {

// The lexical units of the reader; the codes are part of the format's description.
enum class PbLiteToken {
  kEnd = 0,         // no byte left
  kArrayStart = 1,  // [
  kArrayEnd = 2,    // ]
  kComma = 3,       // ,
  kString = 4,      // " (the opening quote)
  kNumber = 5,      // -, a digit or I (Infinity)
  kNull = 6,        // null
  kTrue = 7,        // true
  kFalse = 8,       // false
};

// Deeper texts are refused so that hostile input cannot exhaust the stack: every level of nested
// message costs one frame of generated code. Protobuf's binary parser stops at the same depth.
inline constexpr int kMaxNesting = 100;

// A cursor over the text being read.
class Reader {
 public:
  explicit Reader(google::protobuf::io::ZeroCopyInputStream* input);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const char* pos() const { return pos_; }
  const char* end() const { return end_; }
  void set_pos(const char* pos) { pos_ = pos; }
  // The next byte, or 0 at the end of the text (0 never begins a token).
  char Peek() const { return pos_ < end_ ? *pos_ : '\0'; }

  // Called around each nested message; false when the text nests deeper than kMaxNesting.
  bool EnterNested() {
    if (depth_ >= kMaxNesting) return false;
    ++depth_;
    return true;
  }
  void LeaveNested() { --depth_; }

 private:
  google::protobuf::io::ZeroCopyInputStream* input_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 1;  // the top-level message
};

// What a write had to change so that its text is valid UTF-8: the sequences that it wrote as
// U+FFFD, and the records that held them. Encoded surrogate halves, which go out as escapes, are
// not counted: the script gets back exactly the string it sent.
struct WriteReport {
  // A log line names at most this many records, so that a load of many damaged records stays
  // one line.
  static constexpr size_t kMaxRecords = 8;

  // Maximal ill-formed subparts written as U+FFFD.
  size_t replacements = 0;
  // The records that held them, each once, in the order met: the id of the nearest enclosing
  // message with a non-empty string field `id`, or the written message's type name when there
  // is none. Ids are the stored bytes, not escaped.
  std::vector<std::string> records;
  // More records than `records` names held some.
  bool more_records = false;
};

// A cursor over the output stream's current buffer.
class Writer {
 public:
  // `report`, when given, hears of every replacement; `type_name` names the written message in
  // it when no enclosing record has an id. Both must outlive the writer.
  explicit Writer(google::protobuf::io::ZeroCopyOutputStream* output, WriteReport* report = nullptr,
                  const char* type_name = "")
      : output_(output), report_(report), type_name_(type_name) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool Write(const char* data, size_t size) {
    if (static_cast<size_t>(end_ - pos_) < size) return WriteSlow(data, size);
    if (size != 0) std::memcpy(pos_, data, size);
    pos_ += size;
    return true;
  }
  bool Put(char c) {
    if (pos_ == end_) return WriteSlow(&c, 1);
    *pos_++ = c;
    return true;
  }
  // Room for `size` bytes in the current buffer, or null; the caller then writes through Write.
  char* Room(size_t size) { return static_cast<size_t>(end_ - pos_) >= size ? pos_ : nullptr; }
  void Advance(char* new_pos) { pos_ = new_pos; }

  // Tells the report, if any, that an ill-formed subpart of the current record went out as
  // U+FFFD.
  void NoteReplacement();

 private:
  friend class RecordScope;

  bool WriteSlow(const char* data, size_t size);

  google::protobuf::io::ZeroCopyOutputStream* output_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  WriteReport* const report_;
  const char* const type_name_;
  // The id of the innermost record being written, or null outside any; owned by the message.
  const std::string* record_id_ = nullptr;
};

// While it lives, the message being written is the record named `id` (when not empty), so that
// a replacement inside it names it. The generated writer of every message with a string field
// `id` makes one; the cost is two pointer stores a record.
class RecordScope {
 public:
  RecordScope(Writer* writer, const std::string& id) : writer_(writer), outer_(writer->record_id_) {
    if (!id.empty()) writer->record_id_ = &id;
  }
  ~RecordScope() { writer_->record_id_ = outer_; }
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;

 private:
  Writer* const writer_;
  const std::string* const outer_;
};

// ---- Reading

// Identifies the next token. Punctuation and the opening quote are consumed only when `consume`
// is true; the literals null, true and false are always consumed; a number never is. At the end
// of the text reports kEnd and succeeds; fails on a byte that begins no token.
bool PbLiteReadToken(bool consume, PbLiteToken* token, Reader* input);

// Skips absent elements (null or empty) and counts element positions from the message's `[`.
// Reports the token of the next value, left in place (true and false are consumed), with the
// element's index in *field_index; or -1 and kArrayEnd, leaving the `]`. Fails at the end.
bool PbLiteReadFieldIndex(int* field_index, PbLiteToken* token, Reader* input);

// Reads one number and points *text at its bytes in the input; Infinity gives "inf". The byte
// after the number must be `,`, `]`, `"` or `}` and is left unread.
bool PbLiteReadNumber(std::string_view* text, Reader* input);

// A double quote, a number, a double quote; both quotes are consumed.
bool PbLiteReadQuotedNumber(std::string_view* text, Reader* input);

// Called after the opening quote: appends the unescaped bytes and consumes the closing quote.
bool PbLiteReadString(std::string* value, Reader* input);

// Typed values. Integers take the number's leading integer part ("1.9" is 1, "1e5" is 1) and fail
// when it does not fit the type ("-1" for the unsigned ones). Floats and doubles beyond their
// range take the C conversion's value: too large becomes infinity, too small zero, with the sign.
bool PbLiteReadInt32(Reader* input, int32_t* value);
bool PbLiteReadUint32(Reader* input, uint32_t* value);
bool PbLiteReadInt64(Reader* input, int64_t* value);
bool PbLiteReadUint64(Reader* input, uint64_t* value);
bool PbLiteReadFixed64(Reader* input, uint64_t* value);  // quoted
bool PbLiteReadFloat(Reader* input, float* value);
bool PbLiteReadDouble(Reader* input, double* value);
// `token` is the one reported for the value (true and false are then already consumed).
bool PbLiteReadBool(bool numeric_booleans, PbLiteToken token, Reader* input, bool* value);
// A whole string value: the token, consumed, must be a string.
bool PbLiteReadStringValue(Reader* input, std::string* value);

// Reads a repeated field: `[`, elements read by `read_element(Reader*) -> bool` separated by
// commas, `]`. The array may be empty and may end with a comma.
template <typename ReadElement>
bool PbLiteReadArray(Reader* input, ReadElement read_element) {
  PbLiteToken token;
  if (!PbLiteReadToken(true, &token, input) || token != PbLiteToken::kArrayStart) return false;
  for (;;) {
    if (input->Peek() == ']') {
      input->set_pos(input->pos() + 1);
      return true;
    }
    if (!read_element(input)) return false;
    if (!PbLiteReadToken(true, &token, input)) return false;
    if (token == PbLiteToken::kArrayEnd) return true;
    if (token != PbLiteToken::kComma) return false;
  }
}

// ---- Writing

// Pads the array with nulls up to field `field_number` and writes the comma before it. Fails
// when *position already lies beyond the field (a field out of order or written twice).
bool PbLiteAdvanceToField(uint32_t field_number, uint32_t* position, Writer* output);

bool PbLiteWriteRaw(const char* data, int size, Writer* output);

// Writes a quoted string, each character as PbLiteEscapeUtf8Char gives it, and tells the writer
// of every replacement. Fails only when the stream refuses a buffer. Bytes fields are written
// through it too.
bool PbLiteWriteString(const std::string& value, Writer* output);

// Writes the character at *cursor so that the text is valid UTF-8 and can stand inside
// JavaScript source, advances *cursor past the bytes it took and writes at most 6 bytes to `out`:
//  - `"`, `\` and control bytes as their JSON escapes; U+2028 and U+2029, which end a line of
//    JavaScript, as `\u2028` and `\u2029`; other printable ASCII and well-formed UTF-8 as they
//    are.
//  - An encoded surrogate half (ED A0-BF 80-BF, which the reader makes of a lone `\ud83d`) as its
//    `\uXXXX` escape, so that the script gets back the string it sent. A high half followed at
//    once by a low half goes out as the one character they stand for, in UTF-8: the script reads
//    the same string as from two escapes, and the text reads back to bytes that write it again.
//  - Every other maximal ill-formed subpart (a byte that no sequence begins with, a sequence cut
//    short, an overlong form, a code point beyond U+10FFFF) as one U+FFFD; *replaced is then
//    true, else false.
// Fails only at the end of the value or when `out` has too little room.
bool PbLiteEscapeUtf8Char(const char** cursor, const char* end, char* out, size_t out_capacity,
                          size_t* out_length, bool* replaced = nullptr);

bool PbLiteWriteInt32(int32_t value, Writer* output);
bool PbLiteWriteUint32(uint32_t value, Writer* output);
bool PbLiteWriteInt64(int64_t value, Writer* output);
bool PbLiteWriteUint64(uint64_t value, Writer* output);
bool PbLiteWriteFixed64(uint64_t value, Writer* output);  // quoted
// 21 significant digits; every non-finite value is written as Infinity.
bool PbLiteWriteDouble(double value, Writer* output);
inline bool PbLiteWriteFloat(float value, Writer* output) {
  return PbLiteWriteDouble(static_cast<double>(value), output);
}
bool PbLiteWriteBool(bool numeric_booleans, bool value, Writer* output);

// Writes a repeated field: `[`, the elements written by `write_element(element, Writer*) -> bool`
// separated by commas, `]`.
template <typename Container, typename WriteElement>
bool PbLiteWriteArray(const Container& elements, Writer* output, WriteElement write_element) {
  if (!output->Put('[')) return false;
  bool first = true;
  for (const auto& element : elements) {
    if (!first && !output->Put(',')) return false;
    first = false;
    if (!write_element(element, output)) return false;
  }
  return output->Put(']');
}

}  // namespace pblite

#endif  // ORVA_PROTO_PBLITE_PBLITE_H_
