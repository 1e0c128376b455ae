/*
 * Stores the values of one record in slots that run parallel to the fields of its schema, slot i
 * belonging to field i. Getters and setters name a field and the kind they expect, and both go
 * through one lookup that checks the two together. A mismatch trips an assertion; where assertions
 * are compiled out, reads give a zero or empty value and writes do nothing. Numbers and booleans
 * share one 64-bit word per slot, while string data has several alternative holders that each
 * setter must keep exclusive.
 */
#include "platform/gob/gob.h"

#include <bit>
#include <cassert>
#include <utility>

namespace gob {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kBytes: return "[]byte";
    case Kind::kStruct: return "struct";
    case Kind::kInterface: return "interface";
  }
  return "unknown";
}

// Keeps a pointer to the schema, not a copy, so the schema must outlive the record. Each struct
// field gets its nested record here, recursively, which is why GetStruct and MutableStruct can
// call front() unchecked.
Record::Record(const StructSchema& schema) : schema_(&schema), slots_(schema.fields.size()) {
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const Field& field = schema.fields[i];
    if (field.kind == Kind::kStruct) {
      assert(field.schema != nullptr);
      slots_[i].nested.emplace_back(*field.schema);
    }
  }
}

// Linear search; if two fields share a name, the first wins.
int Record::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < schema_->fields.size(); ++i) {
    if (schema_->fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {
bool KindFits(Kind field_kind, Kind wanted) {
  // One-way: asking for kString also accepts a kBytes field, so the string accessors serve both
  // kinds.
  if (wanted == Kind::kString) return field_kind == Kind::kString || field_kind == Kind::kBytes;
  return field_kind == wanted;
}
}  // namespace

const RecordSlot* Record::Find(std::string_view name, Kind kind) const {
  int index = FieldIndex(name);
  // The index test comes first so that -1 never reaches the fields array.
  bool fits = index >= 0 && KindFits(schema_->fields[index].kind, kind);
  assert(fits && "gob::Record: no field of that name and kind");
  return fits ? &slots_[index] : nullptr;
}

RecordSlot* Record::FindMutable(std::string_view name, Kind kind) {
  return const_cast<RecordSlot*>(std::as_const(*this).Find(name, kind));
}

bool Record::GetBool(std::string_view name) const {
  const RecordSlot* slot = Find(name, Kind::kBool);
  return slot != nullptr && slot->bits != 0;
}

int64_t Record::GetInt(std::string_view name) const {
  const RecordSlot* slot = Find(name, Kind::kInt);
  // The cast undoes the one in SetInt: -1 is held as 0xFFFFFFFFFFFFFFFF and comes back as -1.
  return slot != nullptr ? static_cast<int64_t>(slot->bits) : 0;
}

uint64_t Record::GetUint(std::string_view name) const {
  const RecordSlot* slot = Find(name, Kind::kUint);
  return slot != nullptr ? slot->bits : 0;
}

double Record::GetFloat(std::string_view name) const {
  const RecordSlot* slot = Find(name, Kind::kFloat);
  return slot != nullptr ? std::bit_cast<double>(slot->bits) : 0.0;
}

std::string_view Record::GetString(std::string_view name) const {
  const RecordSlot* slot = Find(name, Kind::kString);
  return slot != nullptr ? slot->bytes() : std::string_view();
}

const Record& Record::GetStruct(std::string_view name) const {
  const RecordSlot* slot = Find(name, Kind::kStruct);
  if (slot != nullptr) return slot->nested.front();
  // Never deleted, so the returned reference stays valid even during program exit. The schema must
  // live as long, since the record points to it.
  static const StructSchema* const kEmptySchema = new StructSchema();
  static const Record* const kEmpty = new Record(*kEmptySchema);
  return *kEmpty;
}

void Record::SetBool(std::string_view name, bool value) {
  if (RecordSlot* slot = FindMutable(name, Kind::kBool)) slot->bits = value ? 1 : 0;
}

void Record::SetInt(std::string_view name, int64_t value) {
  if (RecordSlot* slot = FindMutable(name, Kind::kInt)) slot->bits = static_cast<uint64_t>(value);
}

void Record::SetUint(std::string_view name, uint64_t value) {
  if (RecordSlot* slot = FindMutable(name, Kind::kUint)) slot->bits = value;
}

void Record::SetFloat(std::string_view name, double value) {
  if (RecordSlot* slot = FindMutable(name, Kind::kFloat))
    slot->bits = std::bit_cast<uint64_t>(value);
}

void Record::SetString(std::string_view name, std::string value) {
  if (RecordSlot* slot = FindMutable(name, Kind::kString)) {
    slot->text = std::move(value);
    slot->borrowed = {};
    slot->has_borrowed = false;
    slot->keeper.reset();
    slot->source.reset();
  }
}

// Sets no keeper for the bytes, so the caller must keep them alive while the slot refers to them.
void Record::SetStringRef(std::string_view name, std::string_view value) {
  if (RecordSlot* slot = FindMutable(name, Kind::kString)) {
    slot->text.clear();
    slot->borrowed = value;
    // A separate flag lets a borrowed empty value differ from no borrowed value.
    slot->has_borrowed = true;
    slot->keeper.reset();
    slot->source.reset();
  }
}

void Record::SetStream(std::string_view name, std::shared_ptr<base::ByteSource> source) {
  if (RecordSlot* slot = FindMutable(name, Kind::kString)) {
    slot->text.clear();
    slot->borrowed = {};
    slot->has_borrowed = false;
    slot->keeper.reset();
    slot->source = std::move(source);
  }
}

Record* Record::MutableStruct(std::string_view name) {
  RecordSlot* slot = FindMutable(name, Kind::kStruct);
  return slot != nullptr ? &slot->nested.front() : nullptr;
}

void Record::Clear() {
  for (RecordSlot& slot : slots_) {
    slot.bits = 0;
    slot.text.clear();
    slot.borrowed = {};
    slot.has_borrowed = false;
    slot.keeper.reset();
    slot.source.reset();
    // Nested records are emptied in place, not removed, so front() still works and pointers from
    // MutableStruct survive.
    for (Record& nested : slot.nested) nested.Clear();
  }
}

}  // namespace gob
