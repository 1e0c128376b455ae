#include "platform/gob/gob.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/gob/wire.h"

namespace gob {

namespace {

// A buffer larger than this is given back once everything in it has been
// decoded.
constexpr size_t kKeepBufferBytes = 4096;
// A decoded text or byte string of at least this many bytes is not copied
// out of the buffer it arrived in: the record borrows it and shares the
// buffer (see RecordSlot::keeper).
constexpr size_t kBorrowMinimum = 64 * 1024;

// One peer-defined type: the wireType message reduced to what decoding needs.
struct WireType {
  enum class Kind { kStruct, kSlice, kArray, kMap, kGobEncoder, kBinaryMarshaler, kTextMarshaler };
  struct Field {
    std::string name;
    int64_t id = 0;
  };
  Kind kind = Kind::kStruct;
  std::string name;
  int64_t elem = 0;           // slice, array, map
  int64_t key = 0;            // map
  int64_t length = 0;         // array
  std::vector<Field> fields;  // struct
};

bool IsBasicId(int64_t id) { return id >= wire::kBoolId && id <= wire::kInterfaceId; }

// Ids a definition may name: the basic types, the predefined definition
// types, and the sender's own range.
bool IsReferableId(int64_t id) {
  return IsBasicId(id) || (id >= wire::kWireTypeId && id <= wire::kMapTypeId) ||
         id >= wire::kFirstUserId;
}

WireType PredefinedStruct(std::string name, std::vector<WireType::Field> fields) {
  WireType type;
  type.name = std::move(name);
  type.fields = std::move(fields);
  return type;
}

// The definition types themselves, so that values of them can be skipped like
// any other struct.
std::unordered_map<int64_t, WireType> PredefinedTypes() {
  std::unordered_map<int64_t, WireType> types;
  types[wire::kWireTypeId] =
      PredefinedStruct("wireType", {{"ArrayT", wire::kArrayTypeId},
                                    {"SliceT", wire::kSliceTypeId},
                                    {"StructT", wire::kStructTypeId},
                                    {"MapT", wire::kMapTypeId},
                                    {"GobEncoderT", wire::kCommonTypeId},
                                    {"BinaryMarshalerT", wire::kCommonTypeId},
                                    {"TextMarshalerT", wire::kCommonTypeId}});
  types[wire::kArrayTypeId] = PredefinedStruct(
      "arrayType",
      {{"CommonType", wire::kCommonTypeId}, {"Elem", wire::kIntId}, {"Len", wire::kIntId}});
  types[wire::kCommonTypeId] =
      PredefinedStruct("CommonType", {{"Name", wire::kStringId}, {"Id", wire::kIntId}});
  types[wire::kSliceTypeId] =
      PredefinedStruct("sliceType", {{"CommonType", wire::kCommonTypeId}, {"Elem", wire::kIntId}});
  types[wire::kStructTypeId] = PredefinedStruct(
      "structType", {{"CommonType", wire::kCommonTypeId}, {"Field", wire::kFieldTypeSliceId}});
  types[wire::kFieldTypeId] =
      PredefinedStruct("fieldType", {{"Name", wire::kStringId}, {"Id", wire::kIntId}});
  WireType field_slice;
  field_slice.kind = WireType::Kind::kSlice;
  field_slice.elem = wire::kFieldTypeId;
  types[wire::kFieldTypeSliceId] = field_slice;
  types[wire::kMapTypeId] = PredefinedStruct(
      "mapType",
      {{"CommonType", wire::kCommonTypeId}, {"Key", wire::kIntId}, {"Elem", wire::kIntId}});
  return types;
}

// The fed bytes: malloc'd, so that growing may avoid a copy, and never
// zero-filled, since they are written once by what is fed. Shared with
// the records whose long texts borrow from it.
struct Block {
  explicit Block(size_t n) : data(static_cast<char*>(std::malloc(n))), capacity(n) {
    if (data == nullptr) throw std::bad_alloc();
  }
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* data;
  size_t capacity;
};

enum class Fail {
  kNone,
  kNeedMore,   // the value continues in a message that has not arrived
  kMalformed,  // the stream is broken
};

}  // namespace

class Decoder::Impl {
 public:
  explicit Impl(const Limits& limits) : limits_(limits), types_(PredefinedTypes()) {}

  void Feed(std::string_view bytes) {
    if (bytes.empty()) return;
    MakeRoom(bytes.size());
    std::memcpy(block_->data + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  std::span<char> FeedBuffer(size_t at_least) {
    MakeRoom(std::max<size_t>(at_least, 1));
    return std::span<char>(block_->data + size_, block_->capacity - size_);
  }
  void Fed(size_t n) { size_ += std::min(n, block_ ? block_->capacity - size_ : 0); }
  size_t buffered() const { return size_ - pos_; }
  size_t reserved() const { return block_ ? block_->capacity : 0; }
  bool healthy() const { return error_.ok(); }

  // Decodes (out != null) or skips (out == null) the next value.
  base::Result<Progress> Next(Record* out);

 private:
  const Limits limits_;
  std::unordered_map<int64_t, WireType> types_;
  size_t user_types_ = 0;
  size_t definition_bytes_ = 0;

  // Makes room for `n` more bytes after the fed ones: drops what was
  // consumed and grows the block as bytes come. A block that a decoded
  // record still borrows from is left to it: the bytes not consumed move to
  // a fresh one.
  void MakeRoom(size_t n) {
    const bool shared = block_ && block_.use_count() > 1;
    // Drop what was consumed before growing, so the buffer holds about one
    // value plus what the caller feeds ahead.
    if (block_ && !shared && pos_ > 0 && (pos_ == size_ || pos_ >= size_ / 2)) {
      std::memmove(block_->data, block_->data + pos_, size_ - pos_);
      need_end_ = need_end_ > pos_ ? need_end_ - pos_ : 0;
      size_ -= pos_;
      pos_ = 0;
    }
    const size_t capacity = block_ ? block_->capacity : 0;
    if (!shared && size_ + n <= capacity) return;
    // A fresh block starts at the first byte not consumed.
    const size_t kept = size_ - pos_;
    const size_t want = (shared ? kept : size_) + n;
    const size_t need = !shared ? need_end_ : need_end_ > pos_ ? need_end_ - pos_ : 0;
    // Room grows with the bytes that came, never with what a length prefix
    // announces: a peer may announce a megabyte and send nothing more.
    // Doubling keeps the copying of a long message (a collected document)
    // linear; a message whose length is known gets no more than it needs.
    size_t room = std::max(want, shared ? size_t{0} : 2 * capacity);
    // Within an incomplete message, no more than its end, unless more
    // was asked for.
    if (need > 0) room = std::min(room, std::max(need, want));
    if (!shared && block_) {
      // realloc may move a large block by remapping its pages, not copying.
      void* grown = std::realloc(block_->data, room);
      if (grown == nullptr) throw std::bad_alloc();
      block_->data = static_cast<char*>(grown);
      block_->capacity = room;
      return;
    }
    auto fresh = std::make_shared<Block>(room);
    if (kept > 0) std::memcpy(fresh->data, block_->data + pos_, kept);
    block_ = std::move(fresh);
    size_ = kept;
    pos_ = 0;
    need_end_ = need;
  }

  std::shared_ptr<Block> block_;  // null: nothing fed, or all given back
  size_t size_ = 0;               // bytes fed into the block
  size_t pos_ = 0;                // first byte not consumed
  size_t need_end_ = 0;           // no progress is possible before the buffer reaches this size
  base::Status error_;            // set once the stream is broken
};

namespace {

// Walks the messages of one value (or one definition) over the decoder's
// buffer. Definitions met inside a value are added to the decoder at once and
// listed in added(), so the caller can withdraw them if the value turns out
// incomplete. Every function returns false on failure, with fail() and
// error() saying why.
class Reader {
 public:
  Reader(const Limits& limits, std::unordered_map<int64_t, WireType>& types, size_t& user_types,
         size_t& definition_bytes, std::string_view buffer, size_t pos,
         const std::shared_ptr<Block>& block)
      : limits_(limits),
        types_(types),
        user_types_(user_types),
        definition_bytes_(definition_bytes),
        data_(reinterpret_cast<const uint8_t*>(buffer.data())),
        size_(buffer.size()),
        pos_(pos),
        message_end_(pos),
        block_(block) {}

  Fail fail() const { return fail_; }
  const std::string& error() const { return error_; }
  size_t need_end() const { return need_end_; }
  size_t pos() const { return pos_; }
  bool AtMessageEnd() const { return pos_ == message_end_; }
  const std::vector<int64_t>& added() const { return added_; }
  // A value's content that did not fit the record (the value was still read
  // to its end): empty when it fitted.
  const std::string& mismatch() const { return mismatch_; }

  // Starts the next message, which must follow the current one in the
  // buffer. kNeedMore when it is not all there yet.
  bool NextMessage() {
    size_t start = pos_;
    const uint8_t* p = data_ + pos_;
    uint64_t length = 0;
    switch (wire::ReadUint(&p, data_ + size_, &length)) {
      case wire::ReadStatus::kShort: return NeedMore(size_ + 1);
      case wire::ReadStatus::kBad: return Malformed("gob: bad message length");
      case wire::ReadStatus::kOk: break;
    }
    if (length == 0) return Malformed("gob: empty message");
    if (length > limits_.max_message_bytes) {
      return Malformed(base::StrCat("gob: message of ", length, " bytes exceeds the limit of ",
                                    limits_.max_message_bytes));
    }
    if (++messages_ > limits_.max_value_messages) {
      return Malformed("gob: value spans too many messages");
    }
    size_t body = start + static_cast<size_t>(p - (data_ + start));
    if (size_ - body < length) return NeedMore(body + length);
    pos_ = body;
    message_end_ = body + length;
    return true;
  }

  bool Uint(uint64_t* v) {
    const uint8_t* p = data_ + pos_;
    switch (wire::ReadUint(&p, data_ + message_end_, v)) {
      case wire::ReadStatus::kShort:
        return Malformed("gob: value runs past the end of its message");
      case wire::ReadStatus::kBad: return Malformed("gob: integer of more than 8 bytes");
      case wire::ReadStatus::kOk: break;
    }
    pos_ = static_cast<size_t>(p - data_);
    return true;
  }

  bool Int(int64_t* v) {
    uint64_t u = 0;
    if (!Uint(&u)) return false;
    *v = wire::UnZigZag(u);
    return true;
  }

  // A type id as a definition or a value names it.
  bool TypeId(int64_t* id) {
    if (!Int(id)) return false;
    if (*id == std::numeric_limits<int64_t>::min()) return Malformed("gob: bad type id");
    return true;
  }

  bool Bytes(std::string_view* s) {
    uint64_t length = 0;
    if (!Uint(&length)) return false;
    if (length > message_end_ - pos_) {
      return Malformed(
          base::StrCat("gob: byte string of ", length, " bytes runs past the end of its message"));
    }
    *s = std::string_view(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return true;
  }

  // The fields of a struct value: deltas up to the terminating 0. Calls
  // on_field(field number) for each field present.
  template <typename OnField>
  bool StructFields(size_t num_fields, OnField&& on_field) {
    uint64_t next = 0;  // the lowest field number the next delta may reach
    for (;;) {
      uint64_t delta = 0;
      if (!Uint(&delta)) return false;
      if (delta == 0) return true;
      if (delta > num_fields - next) return Malformed("gob: field number out of range");
      size_t field = static_cast<size_t>(next + delta - 1);
      next = field + 1;
      if (!on_field(field)) return false;
    }
  }

  // A definition (a wireType value) for `id`, read from the current message.
  bool Definition(int64_t id) {
    size_t start = pos_;
    if (id < wire::kFirstUserId) {
      return Malformed(base::StrCat("gob: definition of reserved type id ", id));
    }
    if (types_.contains(id)) return Malformed(base::StrCat("gob: duplicate type id ", id));
    if (user_types_ >= limits_.max_types) return Malformed("gob: too many type definitions");
    WireType type;
    int kinds = 0;
    bool ok = StructFields(7, [&](size_t field) {
      ++kinds;
      switch (field) {
        case 0:
          type.kind = WireType::Kind::kArray;
          return TypeBody(&type, /*elem_field=*/1, /*key_field=*/0, /*len_field=*/2);
        case 1: type.kind = WireType::Kind::kSlice; return TypeBody(&type, 1, 0, 0);
        case 2: type.kind = WireType::Kind::kStruct; return StructBody(&type);
        case 3: type.kind = WireType::Kind::kMap; return TypeBody(&type, 2, 1, 0);
        case 4: type.kind = WireType::Kind::kGobEncoder; return TypeBody(&type, 0, 0, 0);
        case 5: type.kind = WireType::Kind::kBinaryMarshaler; return TypeBody(&type, 0, 0, 0);
        default: type.kind = WireType::Kind::kTextMarshaler; return TypeBody(&type, 0, 0, 0);
      }
    });
    if (!ok) return false;
    if (kinds != 1) return Malformed("gob: type definition must give exactly one kind");
    definition_bytes_ += pos_ - start;
    if (definition_bytes_ > limits_.max_definition_bytes) {
      return Malformed("gob: type definitions exceed their size limit");
    }
    types_.emplace(id, std::move(type));
    ++user_types_;
    added_.push_back(id);
    return true;
  }

  // Skips one value of type `id`.
  bool Skip(int64_t id) {
    if (!Enter()) return false;
    bool ok = SkipInner(id);
    --depth_;
    return ok;
  }

  // The value message's content after its type id: a struct inline, any other
  // type as a singleton (a zero delta, then the value).
  bool SkipTopLevel(int64_t id) {
    const WireType* type = Find(id);
    if (type != nullptr && type->kind == WireType::Kind::kStruct) return Skip(id);
    if (!Singleton()) return false;
    return Skip(id);
  }

  // Reads a value of struct type `id` into *out; the types were checked to
  // fit beforehand (FitsStruct).
  bool DecodeStruct(int64_t id, Record* out) {
    if (!Enter()) return false;
    const WireType& type = *Find(id);
    const StructSchema& schema = out->schema();
    bool ok = StructFields(type.fields.size(), [&](size_t field) {
      const WireType::Field& wire_field = type.fields[field];
      int local = out->FieldIndex(wire_field.name);
      if (local < 0) return Skip(wire_field.id);
      return DecodeField(wire_field.id, schema.fields[local], &out->mutable_slot(local));
    });
    --depth_;
    return ok;
  }

  // Whether wire struct `id` can be read into `schema`; why not in *why.
  bool FitsStruct(int64_t id, const StructSchema& schema, std::string* why) const {
    const WireType* type = Find(id);
    if (type == nullptr || type->kind != WireType::Kind::kStruct) {
      *why = base::StrCat("gob: type mismatch: no struct received for ", schema.name);
      return false;
    }
    size_t matched = 0;
    for (const WireType::Field& wire_field : type->fields) {
      const Field* local = nullptr;
      for (const Field& field : schema.fields) {
        if (field.name == wire_field.name) local = &field;
      }
      if (local == nullptr) continue;
      ++matched;
      bool fits = false;
      switch (local->kind) {
        case Kind::kBool: fits = wire_field.id == wire::kBoolId; break;
        case Kind::kInt: fits = wire_field.id == wire::kIntId; break;
        case Kind::kUint: fits = wire_field.id == wire::kUintId; break;
        case Kind::kFloat: fits = wire_field.id == wire::kFloatId; break;
        case Kind::kString: fits = wire_field.id == wire::kStringId; break;
        case Kind::kBytes: fits = wire_field.id == wire::kBytesId; break;
        case Kind::kInterface: fits = wire_field.id == wire::kInterfaceId; break;
        case Kind::kStruct: {
          const WireType* inner = Find(wire_field.id);
          fits = inner != nullptr && inner->kind == WireType::Kind::kStruct;
          // A mismatch inside the nested struct explains itself.
          if (fits && !FitsStruct(wire_field.id, *local->schema, why)) return false;
          break;
        }
      }
      if (!fits) {
        *why = base::StrCat("gob: wrong type (", KindName(local->kind), ") for received field ",
                            type->name, ".", wire_field.name);
        return false;
      }
    }
    if (matched == 0 && !type->fields.empty() && !schema.fields.empty()) {
      *why =
          base::StrCat("gob: type mismatch: no fields matched compiling decoder for ", schema.name);
      return false;
    }
    return true;
  }

  bool Singleton() {
    uint64_t delta = 0;
    if (!Uint(&delta)) return false;
    if (delta != 0) return Malformed("gob: non-zero delta before a top-level value");
    return true;
  }

  const WireType* Find(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  bool Malformed(std::string message) {
    fail_ = Fail::kMalformed;
    error_ = std::move(message);
    return false;
  }

 private:
  bool NeedMore(size_t need_end) {
    fail_ = Fail::kNeedMore;
    need_end_ = need_end;
    return false;
  }

  bool Enter() {
    if (++depth_ > limits_.max_depth) {
      --depth_;
      return Malformed("gob: values nested too deeply");
    }
    return true;
  }

  bool Referable(int64_t id) {
    if (!IsReferableId(id))
      return Malformed(base::StrCat("gob: definition names bad type id ", id));
    return true;
  }

  // CommonType: field 0 Name, field 1 Id (not needed: the message names the id).
  bool CommonType(WireType* type) {
    return StructFields(2, [&](size_t field) {
      if (field == 0) {
        std::string_view name;
        if (!Bytes(&name)) return false;
        type->name.assign(name);
        return true;
      }
      int64_t unused = 0;
      return Int(&unused);
    });
  }

  // arrayType, sliceType, mapType and the marshaler kinds: field 0 is the
  // CommonType; the others (numbered as given, 0 for absent) are ids or a length.
  bool TypeBody(WireType* type, size_t elem_field, size_t key_field, size_t len_field) {
    size_t num_fields = 1 + (elem_field ? 1 : 0) + (key_field ? 1 : 0) + (len_field ? 1 : 0);
    bool ok = StructFields(num_fields, [&](size_t field) {
      if (field == 0) return CommonType(type);
      if (field == elem_field) return TypeId(&type->elem) && Referable(type->elem);
      if (field == key_field) return TypeId(&type->key) && Referable(type->key);
      if (!Int(&type->length)) return false;
      if (type->length < 0) return Malformed("gob: negative array length");
      return true;
    });
    if (!ok) return false;
    bool wants_elem = elem_field != 0 && type->elem == 0;
    bool wants_key = key_field != 0 && type->key == 0;
    if (wants_elem || wants_key) return Malformed("gob: definition lacks an element type");
    return true;
  }

  // structType: field 0 CommonType, field 1 the slice of fieldType.
  bool StructBody(WireType* type) {
    return StructFields(2, [&](size_t field) {
      if (field == 0) return CommonType(type);
      uint64_t count = 0;
      if (!Uint(&count)) return false;
      if (count > limits_.max_struct_fields) return Malformed("gob: struct has too many fields");
      // Each fieldType takes at least one byte, so the count cannot exceed
      // what is left of the message either.
      if (count > message_end_ - pos_) return Malformed("gob: field count runs past the message");
      std::set<std::string_view> names;
      type->fields.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        WireType::Field wire_field;
        bool ok = StructFields(2, [&](size_t f) {
          if (f == 0) {
            std::string_view name;
            if (!Bytes(&name)) return false;
            wire_field.name.assign(name);
            return true;
          }
          return TypeId(&wire_field.id) && Referable(wire_field.id);
        });
        if (!ok) return false;
        if (wire_field.id == 0) return Malformed("gob: struct field without a type");
        type->fields.push_back(std::move(wire_field));
        if (!names.insert(type->fields.back().name).second) {
          return Malformed("gob: struct has two fields of the same name");
        }
      }
      return true;
    });
  }

  bool SkipInner(int64_t id) {
    switch (id) {
      case wire::kBoolId:
      case wire::kIntId:
      case wire::kUintId:
      case wire::kFloatId: {
        uint64_t unused = 0;
        return Uint(&unused);
      }
      case wire::kBytesId:
      case wire::kStringId: {
        std::string_view unused;
        return Bytes(&unused);
      }
      case wire::kComplexId: {
        uint64_t unused = 0;
        return Uint(&unused) && Uint(&unused);
      }
      case wire::kInterfaceId: return Interface(nullptr);
      default: break;
    }
    const WireType* type = Find(id);
    if (type == nullptr) return Malformed(base::StrCat("gob: unknown type id ", id));
    switch (type->kind) {
      case WireType::Kind::kStruct:
        // Definitions added inside the value leave *type in place: the
        // table's elements keep their addresses.
        return StructFields(type->fields.size(),
                            [&](size_t field) { return Skip(type->fields[field].id); });
      case WireType::Kind::kSlice:
      case WireType::Kind::kArray: {
        uint64_t count = 0;
        if (!Uint(&count)) return false;
        if (type->kind == WireType::Kind::kArray && count != static_cast<uint64_t>(type->length)) {
          return Malformed("gob: array length does not match its type");
        }
        // Every element takes at least one byte, so the loop ends at the
        // latest where the value's bytes do.
        for (uint64_t i = 0; i < count; ++i) {
          if (!Skip(type->elem)) return false;
        }
        return true;
      }
      case WireType::Kind::kMap: {
        uint64_t count = 0;
        if (!Uint(&count)) return false;
        for (uint64_t i = 0; i < count; ++i) {
          if (!Skip(type->key) || !Skip(type->elem)) return false;
        }
        return true;
      }
      case WireType::Kind::kGobEncoder:
      case WireType::Kind::kBinaryMarshaler:
      case WireType::Kind::kTextMarshaler: {
        std::string_view unused;
        return Bytes(&unused);
      }
    }
    return Malformed("gob: bad type");
  }

  // An interface value: the concrete type's name (empty for nil), then the
  // definitions of types new on the stream (each may end the message, the
  // value going on in the next), the concrete type id, and the value with
  // its byte count. *is_nil (if given) tells whether it was nil.
  bool Interface(bool* is_nil) {
    std::string_view name;
    if (!Bytes(&name)) return false;
    if (is_nil != nullptr) *is_nil = name.empty();
    if (name.empty()) return true;
    int64_t id = 0;
    bool after_definition = false;
    for (;;) {
      if (AtMessageEnd() && after_definition && !NextMessage()) return false;
      if (!TypeId(&id)) return false;
      if (id >= 0) break;
      if (!Definition(-id)) return false;
      after_definition = true;
    }
    if (!IsBasicId(id) && Find(id) == nullptr) {
      return Malformed(base::StrCat("gob: unknown type id ", id));
    }
    std::string_view unused;
    return Bytes(&unused);
  }

  bool DecodeField(int64_t id, const Field& field, RecordSlot* slot) {
    switch (field.kind) {
      case Kind::kBool:
      case Kind::kUint:
        if (!Uint(&slot->bits)) return false;
        if (field.kind == Kind::kBool) slot->bits = slot->bits != 0 ? 1 : 0;
        return true;
      case Kind::kInt: {
        int64_t v = 0;
        if (!Int(&v)) return false;
        slot->bits = static_cast<uint64_t>(v);
        return true;
      }
      case Kind::kFloat: {
        uint64_t v = 0;
        if (!Uint(&v)) return false;
        slot->bits = std::bit_cast<uint64_t>(wire::FloatFromWire(v));
        return true;
      }
      case Kind::kString:
      case Kind::kBytes: {
        std::string_view s;
        if (!Bytes(&s)) return false;
        if (s.size() >= kBorrowMinimum && block_) {
          // A long text (a collected document) stays where it arrived.
          slot->text.clear();
          slot->borrowed = s;
          slot->has_borrowed = true;
          slot->keeper = block_;
        } else {
          slot->text.assign(s);
        }
        return true;
      }
      case Kind::kStruct: return DecodeStruct(id, &slot->nested.front());
      case Kind::kInterface: {
        bool is_nil = true;
        if (!Interface(&is_nil)) return false;
        if (!is_nil && mismatch_.empty()) {
          mismatch_ = base::StrCat("gob: non-nil interface value for field ", field.name);
        }
        return true;
      }
    }
    return Malformed("gob: bad field kind");
  }

  const Limits& limits_;
  std::unordered_map<int64_t, WireType>& types_;
  size_t& user_types_;
  size_t& definition_bytes_;
  const uint8_t* const data_;
  const size_t size_;
  size_t pos_;
  size_t message_end_;
  size_t messages_ = 0;
  // Owns the buffer: long texts borrow from it rather than being copied.
  const std::shared_ptr<Block>& block_;
  int depth_ = 0;
  std::vector<int64_t> added_;
  Fail fail_ = Fail::kNone;
  std::string error_;
  size_t need_end_ = 0;
  std::string mismatch_;
};

}  // namespace

base::Result<Progress> Decoder::Impl::Next(Record* out) {
  if (!error_.ok()) return error_;
  for (;;) {
    if (size_ < need_end_) return Progress::kNeedMore;
    size_t types_before = user_types_;
    size_t definition_bytes_before = definition_bytes_;
    Reader reader(limits_, types_, user_types_, definition_bytes_,
                  std::string_view(block_ ? block_->data : nullptr, size_), pos_, block_);
    int64_t id = 0;
    bool ok = reader.NextMessage() && reader.TypeId(&id);
    bool is_definition = ok && id < 0;
    std::string mismatch;
    if (ok && is_definition) {
      ok = reader.Definition(-id);
      if (ok && !reader.AtMessageEnd())
        ok = reader.Malformed("gob: extra data after type definition");
    } else if (ok) {
      if (id == 0) {
        ok = reader.Malformed("gob: value of type id 0");
      } else if (!IsBasicId(id) && reader.Find(id) == nullptr) {
        ok = reader.Malformed(base::StrCat("gob: unknown type id ", id));
      } else if (out != nullptr && reader.FitsStruct(id, out->schema(), &mismatch)) {
        Record value(out->schema());
        ok = reader.DecodeStruct(id, &value);
        if (ok) mismatch = reader.mismatch();
        if (ok && mismatch.empty()) *out = std::move(value);
      } else {
        ok = reader.SkipTopLevel(id);
      }
      if (ok && !reader.AtMessageEnd()) ok = reader.Malformed("gob: extra data after value");
    }

    if (!ok) {
      // Withdraw the definitions met inside an incomplete value: they are
      // read again with it.
      for (int64_t added : reader.added()) types_.erase(added);
      user_types_ = types_before;
      definition_bytes_ = definition_bytes_before;
      if (reader.fail() == Fail::kNeedMore) {
        need_end_ = reader.need_end();
        return Progress::kNeedMore;
      }
      error_ = base::Status::Error(reader.error());
      return error_;
    }
    pos_ = reader.pos();
    need_end_ = 0;
    if (pos_ == size_) {
      // All fed bytes are consumed: a stream at rest keeps no large buffer
      // from an earlier long message or a large read (a record that
      // borrows from it keeps it).
      size_ = 0;
      pos_ = 0;
      if (block_ && (block_->capacity > kKeepBufferBytes || block_.use_count() > 1)) block_.reset();
    }
    if (is_definition) continue;
    if (!mismatch.empty()) {
      if (out != nullptr) out->Clear();
      return base::Status::Error(std::move(mismatch));
    }
    return Progress::kDone;
  }
}

Decoder::Decoder(const Limits& limits) : impl_(std::make_unique<Impl>(limits)) {}
Decoder::~Decoder() = default;

void Decoder::Feed(std::string_view bytes) { impl_->Feed(bytes); }
std::span<char> Decoder::FeedBuffer(size_t at_least) { return impl_->FeedBuffer(at_least); }
void Decoder::Fed(size_t n) { impl_->Fed(n); }
size_t Decoder::buffered() const { return impl_->buffered(); }
size_t Decoder::reserved() const { return impl_->reserved(); }
base::Result<Progress> Decoder::Decode(Record* out) { return impl_->Next(out); }
base::Result<Progress> Decoder::Skip() { return impl_->Next(nullptr); }
bool Decoder::healthy() const { return impl_->healthy(); }

}  // namespace gob
