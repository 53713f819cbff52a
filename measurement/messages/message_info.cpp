/*
 * Builds each message record in one memory block whose size depends on its type: the record, then
 * one slot per field, then one list header per repeated field. The size calculation, the
 * constructor and the destructor all derive this layout from the same type table, so they must
 * change together. The setters below write single slots and report a null destination as a
 * diagnostic line instead of crashing.
 */
#include "measurement/messages/message_info.h"

#include "measurement/messages/message_diagnostics.h"

namespace {

uint32_t listCount(const MessageType& type) {
  uint32_t lists = 0;
  for (uint32_t i = 0; i < type.slot_count; ++i) {
    if (type.fields_type[i] & kNanoFieldRepeated) ++lists;
  }
  return lists;
}

// Slots and list headers follow the record in its block.
constexpr std::size_t slotsOffset() {
  // No padding is added before the slots, so the size of MessageInfo must be a multiple of their
  // alignment.
  return sizeof(MessageInfo);
}

std::size_t arraysOffset(const MessageType& type) {
  std::size_t end = slotsOffset() + type.slot_count * sizeof(MessageSlot);
  // Rounds up to the header alignment: with an alignment of 8, an end of 100 becomes 104 and 96
  // stays 96.
  return (end + alignof(ArrayInfo) - 1) / alignof(ArrayInfo) * alignof(ArrayInfo);
}

ArrayInfo* arraysOf(MessageInfo* record) {
  return reinterpret_cast<ArrayInfo*>(reinterpret_cast<unsigned char*>(record) +
                                      arraysOffset(record->type()));
}

}  // namespace

std::size_t MessageInfo::allocationSize(const MessageType& type) {
  return arraysOffset(type) + listCount(type) * sizeof(ArrayInfo);
}

std::unique_ptr<MessageInfo> MessageInfo::create(const MessageType& type) {
  // The new expression supplies sizeof(MessageInfo) itself, so only the bytes beyond it are passed
  // along.
  std::size_t extra = allocationSize(type) - sizeof(MessageInfo);
  return std::unique_ptr<MessageInfo>(new (Block{extra}) MessageInfo(type));
}

MessageInfo::MessageInfo(const MessageType& type) : type_(&type) {
  MessageSlot* params = slots();
  // arraysOf reads the record's type, so type_ has to be set before this, as the initializer list
  // does.
  ArrayInfo* arrays = arraysOf(this);
  uint32_t lists = 0;
  for (uint32_t i = 0; i < type.slot_count; ++i) {
    if (type.fields_type[i] & kNanoFieldRepeated) {
      // Headers are packed by list number, not by field: if only slots 1 and 3 are repeated, they
      // point to headers 0 and 1.
      ArrayInfo* header = new (&arrays[lists++]) ArrayInfo();
      header->element_type = type.fields[i].sub_type;
      new (&params[i]) MessageSlot(header);
    } else {
      new (&params[i]) MessageSlot();
    }
  }
}

MessageInfo::~MessageInfo() {
  // The headers are the type's lists, in slot order, whatever their slots hold now.
  MessageSlot* params = slots();
  uint32_t lists = 0;
  for (uint32_t i = type_->slot_count; i > 0; --i) {
    // Objects made with placement new are not destroyed automatically, so slots and headers are
    // each destroyed by hand, in reverse order.
    params[i - 1].~MessageSlot();
    if (type_->fields_type[i - 1] & kNanoFieldRepeated) ++lists;
  }
  ArrayInfo* arrays = arraysOf(this);
  for (uint32_t i = lists; i > 0; --i)
    arrays[i - 1].~ArrayInfo();
}

namespace {

bool checkSlot(MessageSlot* slot, const char* what) {
  if (slot) return true;
  messageDiagnostic(MessageLogChannel::kStandardOutput,
                    "<ERROR> Unable to set %s. Destination pointer is NULL", what);
  return false;
}

}  // namespace

void nano_set_bool(MessageSlot* slot, bool value) {
  // Stored as exactly 1 or 0, widened to the 64-bit type that the other integer setters use.
  if (checkSlot(slot, "bool")) *slot = uint64_t{value ? 1u : 0u};
}

void nano_set_uint32(MessageSlot* slot, uint32_t value) {
  if (checkSlot(slot, "uint32")) *slot = uint64_t{value};
}

void nano_set_uint64(MessageSlot* slot, uint64_t value) {
  if (checkSlot(slot, "uint64")) *slot = value;
}

void nano_set_float(MessageSlot* slot, float value) {
  if (checkSlot(slot, "float")) *slot = nanoCellFromFloat(value);
}

void nano_set_double(MessageSlot* slot, double value) {
  if (checkSlot(slot, "double")) *slot = nanoCellFromDouble(value);
}

// The length decides what is copied, so embedded null bytes are kept, and with length 0 the bytes
// pointer is not read.
void nano_set_string(MessageSlot* slot, const char* bytes, std::size_t length) {
  if (!slot) {
    messageDiagnostic(MessageLogChannel::kStandardOutput,
                      "<ERROR> Unable to set string. Destination array is NULL");
    return;
  }
  *slot = length ? std::string(bytes, length) : std::string();
}

void nano_init_array_info(ArrayInfo* header) {
  if (!header) {
    messageDiagnostic(MessageLogChannel::kStandardOutput,
                      "<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  header->index = 0;
  header->count = 0;
  header->allocated = false;
  // Swapping with a temporary releases the memory, where clear() would keep the capacity; for
  // messages it also destroys the owned records. The element type is left alone, so the header can
  // be filled again.
  std::vector<uint64_t>().swap(header->scalars);
  std::vector<std::string>().swap(header->strings);
  std::vector<std::unique_ptr<MessageInfo>>().swap(header->messages);
}
