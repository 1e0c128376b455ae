#ifndef PLATFORM_GOB_GOB_H_
#define PLATFORM_GOB_GOB_H_

// The gob wire encoding used by the RPC stream: a strict, bounded codec for
// flat records (structs of scalars, texts, byte strings and nested structs).
//
// A stream is a sequence of messages, each an unsigned byte count followed by
// that many bytes. A message carries either a type definition (negative type
// id) or a value (non-negative type id). Each direction of a connection is
// its own id space: one Encoder per outgoing stream, one Decoder per incoming
// stream.
//
// Records are described by a StructSchema (type name, fields with names and
// kinds, nested struct schemas) shared by the encoder and the decoder:
//
//   const gob::StructSchema kRequest{"Request", {{"ServiceMethod", gob::Kind::kString},
//                                               {"Seq", gob::Kind::kUint}}};
//   gob::Record header(kRequest);
//   header.SetString("ServiceMethod", "Handler.GetTelemetryHandler");
//   encoder.Encode(header, &out);
//
// The decoder is strict where other decoders of the format are lenient only
// towards senders that break the format: a value message must end where its
// value does, a definition message where its definition does, and a
// definition must give exactly one kind with unique field names. It accepts
// what a standard sender writes: non-minimal integers, any non-zero byte as
// true, fields in any order of definition, unknown fields (skipped).
//
// Nothing here is thread-safe; each Encoder/Decoder belongs to one stream and
// is used by one task at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/byte_source.h"
#include "platform/base/status.h"

namespace gob {

// The kind of a record field, and what it travels as.
enum class Kind {
  kBool,       // predefined id 1
  kInt,        // id 2: every signed integer size
  kUint,       // id 3: every unsigned integer size
  kFloat,      // id 4
  kString,     // id 6: text (any bytes, no UTF-8 check)
  kBytes,      // id 5: byte string
  kStruct,     // a nested struct, described by Field::schema
  kInterface,  // id 8: a dynamically typed field; only the nil value is supported
};

// The name of a kind as error texts print it ("bool", "int", "uint",
// "float", "string", "[]byte", "struct", "interface").
std::string_view KindName(Kind kind);

struct StructSchema;

struct Field {
  std::string name;
  Kind kind;
  // REQUIRES: non-null exactly when kind == kStruct; must outlive every
  // schema, Record, Encoder and Decoder that uses it.
  const StructSchema* schema = nullptr;
};

// A struct type. The encoder identifies schemas by address, so each record
// type should have exactly one StructSchema object, living as long as the
// encoders that use it (in practice: a static). The name travels in
// definitions but receivers do not compare it; an empty name is an unnamed
// type (the error placeholder `struct{}`).
// REQUIRES: field names unique; no struct nested in itself.
struct StructSchema {
  std::string name;
  std::vector<Field> fields;
};

class Record;

// The storage of one record field (for the codec; users go through Record).
struct RecordSlot {
  uint64_t bits = 0;          // bool (0/1), int (two's complement), uint, float (IEEE bits)
  std::string text;           // kString/kBytes when owned
  std::string_view borrowed;  // kString/kBytes when has_borrowed
  bool has_borrowed = false;
  // When set, keeps `borrowed` alive: a long text a Decoder left in the
  // buffer it arrived in, which the record (and its copies) share.
  std::shared_ptr<const void> keeper;
  // kString/kBytes when streamed: the bytes come from here, `text` and
  // `borrowed` are unused.
  std::shared_ptr<base::ByteSource> source;
  std::vector<Record> nested;  // kStruct: exactly one element

  // The bytes of a text or byte field; empty for a streamed one.
  std::string_view bytes() const { return has_borrowed ? borrowed : std::string_view(text); }
  // The field's length, streamed or not.
  size_t byte_size() const { return source ? source->size() : bytes().size(); }
};

// A value of a StructSchema: one slot per field, in schema order. Fields are
// reached by name. Copyable (deep copy; a borrowed text stays borrowed).
class Record {
 public:
  // Every field at its zero value; nested struct fields hold zero records.
  explicit Record(const StructSchema& schema);

  const StructSchema& schema() const { return *schema_; }
  // The index of the field named `name` in schema().fields, or -1.
  int FieldIndex(std::string_view name) const;

  // Getters. REQUIRES (asserted in debug builds): the schema has a field of
  // that name whose kind is the one named by the getter (GetString serves
  // kString and kBytes). A wrong name or kind reads as the zero value.
  bool GetBool(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  uint64_t GetUint(std::string_view name) const;
  double GetFloat(std::string_view name) const;
  // Valid until the record is changed or destroyed. Empty for a streamed
  // field (SetStream).
  std::string_view GetString(std::string_view name) const;
  const Record& GetStruct(std::string_view name) const;

  // Setters, with the same REQUIRES; a wrong name or kind is ignored.
  void SetBool(std::string_view name, bool value);
  void SetInt(std::string_view name, int64_t value);
  void SetUint(std::string_view name, uint64_t value);
  void SetFloat(std::string_view name, double value);
  // kString or kBytes. Pass an rvalue to move a large document in.
  void SetString(std::string_view name, std::string value);
  // kString or kBytes, borrowed: the record keeps only the view, so the
  // bytes are copied once, straight into the encoder's output.
  // REQUIRES: `value` outlives every use of this record (and its copies).
  void SetStringRef(std::string_view name, std::string_view value);
  // kString or kBytes, streamed: the field's bytes are `source`'s, produced
  // only as the encoder's output takes them (see Encoder::Encode with
  // splices). Copies of the record share the source, which is read once.
  void SetStream(std::string_view name, std::shared_ptr<base::ByteSource> source);
  // Returns null for a wrong name or kind.
  Record* MutableStruct(std::string_view name);

  // Every field back to zero.
  void Clear();

  // Slot access by field index, for the codec. REQUIRES: index valid.
  const RecordSlot& slot(size_t index) const { return slots_[index]; }
  RecordSlot& mutable_slot(size_t index) { return slots_[index]; }

 private:
  const RecordSlot* Find(std::string_view name, Kind kind) const;
  RecordSlot* FindMutable(std::string_view name, Kind kind);

  const StructSchema* schema_;
  std::vector<RecordSlot> slots_;
};

// Bounds on what a Decoder accepts from its peer. Every count and length on
// the wire is checked against the bytes that arrived and against these
// before anything is allocated, so a stream never makes the decoder hold
// much more than max_message_bytes * max_value_messages plus
// max_definition_bytes of data (plus what the caller has fed and not yet
// decoded: see Decoder::buffered()).
struct Limits {
  // Largest message (its byte count prefix). Requests to the agent are tiny;
  // a client reading collected documents needs more.
  size_t max_message_bytes = 1 << 20;
  // Messages one value may span: a value carrying an interface of a type new
  // on the stream continues in a further message after the definition.
  size_t max_value_messages = 8;
  // Type definitions per stream.
  size_t max_types = 256;
  // Total bytes of all type definitions of a stream.
  size_t max_definition_bytes = 64 * 1024;
  // Fields of one struct definition.
  size_t max_struct_fields = 256;
  // Nesting of values (struct in struct, slice elements, map entries, ...).
  int max_depth = 32;
};

// Outcome of a successful decoding step.
enum class Progress {
  kNeedMore,  // the bytes fed so far do not hold the whole value: Feed more
              // and call again; nothing observable was consumed
  kDone,      // one value was consumed (decoded or skipped)
};

// Reads one incoming stream. Bytes arrive with Feed() in any pieces; Decode()
// and Skip() never block: they return kNeedMore until a whole value is there.
// Type definitions are taken in as they pass, including those that travel
// inside a value that is skipped.
class Decoder {
 public:
  explicit Decoder(const Limits& limits = Limits());
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends bytes read from the peer; they are examined by the next
  // Decode()/Skip(). The caller bounds memory by not feeding much beyond one
  // value while Decode()/Skip() report kNeedMore (see buffered()).
  void Feed(std::string_view bytes);
  // The same without a copy: room for at least `at_least` (> 0) bytes at
  // the end of the decoder's buffer, into which the caller reads what
  // arrives and then reports with Fed(n) how many bytes it wrote (n at most
  // the room's size). The room may be larger; it grows as Feed() would and
  // is valid until the next call on the decoder.
  std::span<char> FeedBuffer(size_t at_least);
  void Fed(size_t n);
  // Bytes fed and not yet consumed.
  size_t buffered() const;
  // Bytes of memory the decoder holds for them. It grows with the bytes fed
  // (never with a message length the peer announces) and is given back when
  // all fed bytes have been consumed.
  size_t reserved() const;

  // Reads the type definitions before the next value and that value into
  // *out, matching wire fields to out->schema()'s fields by name (type names
  // are not compared). Wire fields the schema lacks are skipped; fields
  // missing from the value are zero (*out is cleared first). Kinds must agree
  // exactly (int vs uint is a mismatch; nested structs are matched the same
  // way, recursively); an interface field must be nil.
  // A text or byte field of 64 KiB or more is not copied: *out borrows it
  // from the decoder's buffer and shares that buffer (RecordSlot::keeper),
  // which the decoder then leaves to it.
  //
  // Returns kNeedMore (out untouched) or kDone (out holds the value).
  // On error:
  //  - the value does not fit the schema ("gob: wrong type ..."): the value is
  //    skipped, *out is cleared, healthy() stays true, the stream can go on;
  //  - a malformed stream, an exceeded limit, an unknown type id: healthy()
  //    turns false and every later call returns the same error.
  base::Result<Progress> Decode(Record* out);

  // Reads the type definitions before the next value and skips that value,
  // whatever type the peer defined for it. kNeedMore / kDone / error as for
  // Decode() (every error here leaves the stream broken).
  base::Result<Progress> Skip();

  // False once the stream is broken; every later call fails.
  bool healthy() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A byte string that Encoder::Encode left out of its output: it belongs at
// `offset` of the output, in front of the byte found there. Either bytes in
// memory (`bytes`), or a streamed field whose bytes `source` produces.
struct Splice {
  size_t offset;
  std::string_view bytes;
  base::ByteSource* source = nullptr;

  size_t size() const { return source != nullptr ? source->size() : bytes.size(); }
};

// Writes one outgoing stream.
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends to *out the definition messages of record.schema() and of the
  // struct schemas nested in it that this stream has not carried yet (ids
  // from 65 up in first-use order, outer type first, then nested ones in
  // field order), then one message holding the value. Zero fields are left
  // out (false, 0, empty text or byte string, nil interface); nested struct
  // fields are always written; interface fields are always nil. Byte fields
  // are copied once, straight into *out; streamed fields are read out of
  // their sources into *out (REQUIRES: sources whose bytes are all ready:
  // one that says wait is left short).
  void Encode(const Record& record, std::string* out);
  // The same, except that every text or byte field of `min_splice` bytes or
  // more, and every streamed field, is not copied: it is listed in *splices
  // (appended, in order) with the offset in *out where it belongs. Writing
  // *out with each splice's bytes inserted at its offset gives the bytes
  // Encode(record, out) would have appended. The splices point into
  // `record`'s fields (or what they borrow or stream from), which must stay
  // unchanged and alive while the splices are used.
  void Encode(const Record& record, std::string* out, size_t min_splice,
              std::vector<Splice>* splices);

  // Gives `schema` and the struct schemas nested in it their ids now, in the
  // order Encode() would, without writing anything: their definitions still
  // go out right before their first Encode(). Schemas that have ids keep
  // them. A server can so number its types as a peer process that has
  // answered before does (Response 65, RPCResp 66, then the error
  // placeholder 67) rather than in the order of first use on this stream
  // (Response 65, placeholder 66, RPCResp 67 when the first call fails).
  void AssignIds(const StructSchema& schema);

 private:
  // Visits `schema` and its nested schemas in id order, assigning missing
  // ids; appends those whose definitions this stream has not carried to
  // *unsent (when given) and marks them as carried.
  void Visit(const StructSchema& schema, std::vector<const StructSchema*>* unsent);

  // Type ids this stream has assigned, by schema address.
  std::map<const StructSchema*, int64_t> ids_;
  // Schemas whose definitions this stream has carried.
  std::set<const StructSchema*> sent_;
  int64_t next_id_ = 65;
};

}  // namespace gob

#endif  // PLATFORM_GOB_GOB_H_
