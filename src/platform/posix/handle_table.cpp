// The process-wide handle table: slots with generations, so that a closed handle never reaches a new object.
// Freed slots are reused oldest first, which keeps the same slot from coming back soon after it was freed.
#include <deque>
#include <mutex>
#include <vector>

#include "platform/posix/pipe.h"

namespace platform::posix {
namespace {

struct Slot {
  std::shared_ptr<Object> object;
  // Starts at 1 and skips 0 when it wraps, so the upper half of an issued handle is never zero.
  uint32_t generation = 1;
};

struct Table {
  Mutex mutex;
  std::vector<Slot> slots;
  std::deque<uint32_t> free_slots;
};

// Never destroyed: handles may be closed from static destructors and thread exits.
Table& table() {
  static Table* t = new Table;
  return *t;
}

constexpr uint32_t kMaxSlots = 1u << 24;

// Splits a handle without touching the table, so callers must still check the index against it.
// 0x0000000200000003 gives index 2, generation 2; a zero low half names no slot.
bool decode(Handle h, uint32_t* index, uint32_t* generation) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (!is_valid(h)) return false;
  const uint64_t low = v & 0xFFFFFFFFu;
  if (low == 0) return false;
  *index = static_cast<uint32_t>(low - 1);
  *generation = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  return true;
}

}  // namespace

Handle insert_object(std::shared_ptr<Object> object) {
  Table& t = table();
  std::lock_guard<Mutex> lock(t.mutex);
  uint32_t index;
  if (!t.free_slots.empty()) {
    index = t.free_slots.front();
    t.free_slots.pop_front();
  } else {
    // Slots are never removed and free ones are taken first, so this limit is met only with
    // kMaxSlots handles open at once.
    if (t.slots.size() >= kMaxSlots) {
      set_last_error(4);  // ERROR_TOO_MANY_OPEN_FILES
      return kInvalidHandle;
    }
    index = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  Slot& s = t.slots[index];
  s.object = std::move(object);
  // The first object gets 0x100000001; once that is closed, slot 0 next yields 0x200000001.
  const uint64_t v = (static_cast<uint64_t>(s.generation) << 32) | (index + 1);
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(v));
}

std::shared_ptr<Object> find_object(Handle h) {
  uint32_t index, generation;
  if (decode(h, &index, &generation)) {
    Table& t = table();
    std::lock_guard<Mutex> lock(t.mutex);
    // The generation rejects handles from before the slot was last freed; the object check rejects
    // a free slot whose current generation happens to match.
    if (index < t.slots.size() && t.slots[index].generation == generation && t.slots[index].object)
      return t.slots[index].object;
  }
  set_last_error(kErrorInvalidHandle);
  return nullptr;
}

std::shared_ptr<Object> remove_object(Handle h) {
  uint32_t index, generation;
  if (decode(h, &index, &generation)) {
    Table& t = table();
    std::lock_guard<Mutex> lock(t.mutex);
    if (index < t.slots.size() && t.slots[index].generation == generation && t.slots[index].object) {
      Slot& s = t.slots[index];
      // The reference leaves with the caller, so a destructor that closes descriptors never runs
      // under the table lock.
      std::shared_ptr<Object> o = std::move(s.object);
      s.object.reset();
      s.generation = s.generation == 0xFFFFFFFFu ? 1 : s.generation + 1;
      t.free_slots.push_back(index);
      return o;
    }
  }
  set_last_error(kErrorInvalidHandle);
  return nullptr;
}

}  // namespace platform::posix

namespace platform {

bool close_handle(Handle h) {
  std::shared_ptr<posix::Object> o = posix::remove_object(h);
  if (!o) return false;
  if (o->kind == posix::Object::Kind::kPipe) {
    auto& pipe = static_cast<posix::PipeObject&>(*o);
    // The table lock was released inside remove_object, which keeps the lock order. The pipe is
    // closed explicitly because a wait may still hold a reference that delays its destructor; this
    // guard ends before `o` lets go of the mutex's owner.
    std::lock_guard<posix::Mutex> lock(pipe.mutex);
    posix::close_pipe(pipe);
  }
  return true;
}

}  // namespace platform
