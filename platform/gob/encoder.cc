#include "platform/gob/gob.h"

#include <bit>
#include <limits>
#include <vector>

#include "platform/gob/wire.h"

namespace gob {

namespace {

int64_t BasicId(Kind kind) {
  switch (kind) {
    case Kind::kBool: return wire::kBoolId;
    case Kind::kInt: return wire::kIntId;
    case Kind::kUint: return wire::kUintId;
    case Kind::kFloat: return wire::kFloatId;
    case Kind::kString: return wire::kStringId;
    case Kind::kBytes: return wire::kBytesId;
    case Kind::kInterface: return wire::kInterfaceId;
    case Kind::kStruct: break;
  }
  return 0;
}

// Writes `name` as field 0 (left out when empty) and `id` as field 1 of a
// CommonType or fieldType struct, then its end.
template <typename Sink>
void PutNameAndId(Sink& sink, std::string_view name, int64_t id) {
  if (!name.empty()) {
    wire::PutUint(sink, 1);
    wire::PutString(sink, name);
    wire::PutUint(sink, 1);
  } else {
    wire::PutUint(sink, 2);
  }
  wire::PutInt(sink, id);
  wire::PutUint(sink, 0);
}

bool IsZero(const Field& field, const RecordSlot& slot) {
  switch (field.kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      // -0.0 has a bit set and is written, like any non-zero float bits.
      return slot.bits == 0;
    case Kind::kString:
    case Kind::kBytes: return slot.byte_size() == 0;
    case Kind::kInterface: return true;  // only nil interfaces exist here
    case Kind::kStruct: return false;    // nested structs are always written
  }
  return true;
}

class EncoderWriter {
 public:
  explicit EncoderWriter(const std::map<const StructSchema*, int64_t>& ids) : ids_(ids) {}

  int64_t FieldId(const Field& field) const {
    if (field.kind == Kind::kStruct) return ids_.at(field.schema);
    return BasicId(field.kind);
  }

  // A definition message body: -id, then a wireType with StructT set.
  template <typename Sink>
  void Definition(Sink& sink, const StructSchema& schema, int64_t id) const {
    wire::PutInt(sink, -id);
    wire::PutUint(sink, 3);  // wireType field 2: StructT
    wire::PutUint(sink, 1);  // structType field 0: CommonType
    PutNameAndId(sink, schema.name, id);
    if (!schema.fields.empty()) {
      wire::PutUint(sink, 1);  // structType field 1: Field
      wire::PutUint(sink, schema.fields.size());
      for (const Field& field : schema.fields) PutNameAndId(sink, field.name, FieldId(field));
    }
    wire::PutUint(sink, 0);  // end of structType
    wire::PutUint(sink, 0);  // end of wireType
  }

  template <typename Sink>
  void Struct(Sink& sink, const Record& record) const {
    const StructSchema& schema = record.schema();
    int64_t previous = -1;
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      const Field& field = schema.fields[i];
      const RecordSlot& slot = record.slot(i);
      if (IsZero(field, slot)) continue;
      wire::PutUint(sink, static_cast<uint64_t>(static_cast<int64_t>(i) - previous));
      previous = static_cast<int64_t>(i);
      switch (field.kind) {
        case Kind::kBool:
        case Kind::kUint: wire::PutUint(sink, slot.bits); break;
        case Kind::kInt: wire::PutInt(sink, static_cast<int64_t>(slot.bits)); break;
        case Kind::kFloat:
          wire::PutUint(sink, wire::FloatToWire(std::bit_cast<double>(slot.bits)));
          break;
        case Kind::kString:
        case Kind::kBytes:
          if (slot.source) {
            wire::PutStream(sink, *slot.source);
          } else {
            wire::PutString(sink, slot.bytes());
          }
          break;
        case Kind::kStruct: Struct(sink, slot.nested.front()); break;
        case Kind::kInterface: break;
      }
    }
    wire::PutUint(sink, 0);
  }

 private:
  const std::map<const StructSchema*, int64_t>& ids_;
};

}  // namespace

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

void Encoder::Visit(const StructSchema& schema, std::vector<const StructSchema*>* unsent) {
  // Depth first, outer type first, nested ones in field order: every id is
  // known before any definition is written, since a definition names the ids
  // of its fields.
  std::vector<const StructSchema*> stack = {&schema};
  std::set<const StructSchema*> seen;
  while (!stack.empty()) {
    const StructSchema* next = stack.back();
    stack.pop_back();
    if (!seen.insert(next).second || (unsent != nullptr && sent_.contains(next))) continue;
    if (ids_.emplace(next, next_id_).second) ++next_id_;
    if (unsent != nullptr) {
      unsent->push_back(next);
      sent_.insert(next);
    }
    for (auto it = next->fields.rbegin(); it != next->fields.rend(); ++it) {
      if (it->kind == Kind::kStruct) stack.push_back(it->schema);
    }
  }
}

void Encoder::AssignIds(const StructSchema& schema) { Visit(schema, nullptr); }

namespace {

// Appends to a string, leaving long byte strings to be written from where
// they are.
struct SpliceSink {
  std::string* out;
  size_t min_splice;
  std::vector<Splice>* splices;
  void Byte(uint8_t c) { out->push_back(static_cast<char>(c)); }
  void Bytes(std::string_view s) {
    if (s.size() >= min_splice) {
      splices->push_back(Splice{out->size(), s});
    } else {
      out->append(s);
    }
  }
  void Stream(base::ByteSource& source) {
    if (splices == nullptr) {
      wire::StringSink{out}.Stream(source);
    } else {
      splices->push_back(Splice{out->size(), {}, &source});
    }
  }
};

// Counts what a SpliceSink will append to its string.
struct SplicedCountSink {
  size_t min_splice;
  bool splicing;  // streamed fields are left out too
  size_t size = 0;
  void Byte(uint8_t) { ++size; }
  void Bytes(std::string_view s) {
    if (s.size() < min_splice) size += s.size();
  }
  void Stream(base::ByteSource& source) {
    if (!splicing) size += source.size();
  }
};

}  // namespace

void Encoder::Encode(const Record& record, std::string* out) {
  Encode(record, out, std::numeric_limits<size_t>::max(), nullptr);
}

void Encoder::Encode(const Record& record, std::string* out, size_t min_splice,
                     std::vector<Splice>* splices) {
  if (splices == nullptr) min_splice = std::numeric_limits<size_t>::max();
  std::vector<const StructSchema*> new_types;
  Visit(record.schema(), &new_types);

  EncoderWriter writer(ids_);
  wire::StringSink sink{out};
  for (const StructSchema* schema : new_types) {
    int64_t id = ids_.at(schema);
    wire::CountSink count;
    writer.Definition(count, *schema, id);
    wire::PutUint(sink, count.size);
    writer.Definition(sink, *schema, id);
  }

  int64_t id = ids_.at(&record.schema());
  wire::CountSink count;
  wire::PutInt(count, id);
  writer.Struct(count, record);
  SplicedCountSink copied{min_splice, splices != nullptr};
  writer.Struct(copied, record);
  out->reserve(out->size() + wire::UintSize(count.size) + wire::UintSize(wire::ZigZag(id)) +
               copied.size);
  wire::PutUint(sink, count.size);
  wire::PutInt(sink, id);
  SpliceSink value_sink{out, min_splice, splices};
  writer.Struct(value_sink, record);
}

}  // namespace gob
