// The life of a guest thread: creation with its stack, start, exit,
// termination, deletion and priority changes, and the loader thread.
#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"

namespace kelvane {

namespace {

// Bytes kept at the top of each stack for the area k0 points to. The entry frame and any copied
// arguments go below it, so the smallest stack of 512 bytes has 192 left for arguments: 512 - 256
// - 64.
constexpr uint32_t kStackAreaSize = 256;
constexpr uint32_t kMinimumStackSize = 512;
constexpr uint32_t kHighestPriority = 1;
constexpr uint32_t kLowestPriority = 127;
// Every entry function starts with this much room below its stack pointer.
constexpr uint32_t kEntryFrame = 64;

// Indexes into the context's gpr array, in the standard MIPS register numbering.
constexpr uint32_t kRegA0 = 4;
constexpr uint32_t kRegA1 = 5;
constexpr uint32_t kRegK0 = 26;
constexpr uint32_t kRegGp = 28;
constexpr uint32_t kRegSp = 29;
constexpr uint32_t kRegRa = 31;

}  // namespace

const char* thread_status_name(ThreadStatus status) {
    switch (status) {
    case ThreadStatus::dormant: return "dormant";
    case ThreadStatus::ready: return "ready";
    case ThreadStatus::running: return "running";
    case ThreadStatus::waiting: return "waiting";
    case ThreadStatus::dead: return "dead";
    }
    return "?";
}

const char* wait_kind_name(WaitKind kind) {
    switch (kind) {
    case WaitKind::none: return "none";
    case WaitKind::delay: return "delay";
    case WaitKind::sleep: return "sleep";
    case WaitKind::sema: return "sema";
    case WaitKind::eventflag: return "eventflag";
    case WaitKind::mutex: return "mutex";
    case WaitKind::mailbox: return "mailbox";
    case WaitKind::vblank: return "vblank";
    case WaitKind::thread_end: return "thread-end";
    case WaitKind::host: return "host";
    }
    return "?";
}

// Null for an unknown uid. The record sits behind a unique_ptr, so the pointer stays good while
// other threads come and go, until this thread is deleted or replaced.
Thread* Kernel::find_thread(int32_t uid) {
    const auto found = threads.find(uid);
    return found != threads.end() ? found->second.get() : nullptr;
}

const Thread* Kernel::find_thread(int32_t uid) const {
    const auto found = threads.find(uid);
    return found != threads.end() ? found->second.get() : nullptr;
}

// Threads are held twice: the threads table owns the records, and thread_order lists plain
// pointers to them by ascending uid. Both must change together, here and in delete_thread.
Thread& Kernel::add_thread(std::unique_ptr<Thread> thread) {
    Thread& added = *thread;
    const auto at = std::lower_bound(thread_order.begin(), thread_order.end(), added.uid,
                                     [](const Thread* t, int32_t uid) { return t->uid < uid; });
    // A thread of the same uid is replaced in both.
    if (at != thread_order.end() && (*at)->uid == added.uid) {
        *at = &added;
    } else {
        thread_order.insert(at, &added);
    }
    // Comes after the search above: with a repeated uid this assignment destroys the old record,
    // whose uid the search still reads through thread_order. Moving the unique_ptr does not move
    // the record, so the reference returned stays valid.
    threads[added.uid] = std::move(thread);
    return added;
}

// Lays out the stack and returns the start of its top area, not the end of the stack. With base
// 0x09F00000 and size 0x1000, the area starts at 0x09F00F00. It runs at creation and again at each
// start, so a restarted thread finds a fresh stack unless its attribute forbids the fill.
uint32_t Kernel::prepare_thread_stack(Thread& thread) {
    ambrel::GuestMemory& memory = runtime->memory;
    const uint32_t top = thread.stack_base + thread.stack_size;
    const uint32_t area = top - kStackAreaSize;
    if ((thread.attr & kThreadAttrNoFillStack) == 0) {
        if (uint8_t* bytes = memory.raw_pointer(thread.stack_base, thread.stack_size)) {
            std::memset(bytes, 0xFF, thread.stack_size);
        } else {
            // Without a direct pointer to the whole range the fill goes word by word; the size is
            // a multiple of 256, so the last store ends exactly at the top.
            for (uint32_t word = thread.stack_base; word < top; word += 4) {
                memory.store32(word, 0xFFFFFFFF);
            }
        }
    }
    // The fill covers the area and the lowest stack word too, so these writes have to follow it.
    memory.zero(area, kStackAreaSize);
    memory.store32(area + 0xC0, static_cast<uint32_t>(thread.uid));
    memory.store32(area + 0xC8, thread.stack_base);
    memory.store32(area + 0xF8, 0xFFFFFFFF);
    memory.store32(area + 0xFC, 0xFFFFFFFF);
    memory.store32(thread.stack_base, static_cast<uint32_t>(thread.uid));
    thread.stack_area = area;
    return area;
}

// Turns the caller's register context into that of a new thread which is running at once, without
// passing through create_thread, start_thread or the ready state.
void Kernel::start_loader_thread(ambrel::AllegrexContext& context, uint32_t entry, uint32_t) {
    auto thread = std::make_unique<Thread>();
    thread->uid = next_uid++;
    thread->name = kLoaderThreadName;
    thread->entry = entry;
    thread->priority = kLoaderThreadPriority;
    thread->initial_priority = kLoaderThreadPriority;
    thread->stack_size = kLoaderStackSize;
    thread->gp = module_gp;

    // The supported game's RAM leaves ample room for this stack, so a failed
    // allocation is not expected; it leaves the thread without a stack block.
    const int32_t block = allocate_block(std::string(kLoaderThreadName) + " stack", kPlaceHighest,
                                         kLoaderStackSize, 0);
    if (block >= 0) {
        thread->stack_block = block;
        thread->stack_base = find_block(block)->address;
    }
    thread->status = ThreadStatus::running;
    // Without a block the stack base is still 0, and preparing the stack would write over memory
    // from address 0 upwards.
    if (block >= 0) {
        prepare_thread_stack(*thread);
    }

    // The entry function receives the caller's a0 and a1, so they are saved before the template
    // overwrites all registers.
    const uint32_t a0 = context.gpr[kRegA0];
    const uint32_t a1 = context.gpr[kRegA1];
    context = template_context;
    context.gpr[kRegA0] = a0;
    context.gpr[kRegA1] = a1;
    context.gpr[kRegK0] = thread->stack_area;
    context.gpr[kRegSp] = thread->stack_area - kEntryFrame;
    context.gpr[kRegRa] = kThreadExitStub;
    context.pc = entry;

    // The uid and name are read here because the record is given away in the next step.
    current_thread = thread->uid;
    ambrel::set_runtime_thread_identity(thread->uid, thread->name);
    add_thread(std::move(thread));
}

// Returns the new uid, or an error code with nothing added to the tables. The thread stays dormant
// until start_thread; its arguments and registers are set up there.
int32_t Kernel::create_thread(const std::string& name, uint32_t entry, uint32_t priority,
                              uint32_t stack_size, uint32_t attr, uint32_t gp) {
    if (entry == 0 || (entry & 3) != 0) {
        return error_result(kErrorIllegalEntry);
    }
    // One unsigned comparison checks both ends: 0 wraps to 0xFFFFFFFF and fails, 1 gives 0, 127
    // gives 126 and passes, 128 gives 127 and fails.
    if (priority - kHighestPriority > kLowestPriority - kHighestPriority) {
        return error_result(kErrorIllegalPriority);
    }
    // Tested on the size as requested, before rounding, so 511 is refused although it would round
    // up to 512.
    if (stack_size < kMinimumStackSize) {
        return error_result(kErrorIllegalStackSize);
    }

    auto thread = std::make_unique<Thread>();
    thread->uid = next_uid++;
    thread->name = name;
    thread->entry = entry;
    thread->priority = priority;
    thread->initial_priority = priority;
    thread->attr = attr;
    thread->gp = gp;

    // A size within 255 bytes of 2^32 has no 32-bit rounded form; it could
    // never fit in guest RAM anyway.
    const uint64_t rounded = (uint64_t{stack_size} + 255) & ~uint64_t{255};
    // 0xFFFFFF00 still passes, while 0xFFFFFF01 rounds to 2^32, which the cast below would cut to
    // 0. An ordinary size such as 0x1001 becomes 0x1100.
    if (rounded > UINT32_MAX) {
        return error_result(kErrorNoMemory);
    }
    thread->stack_size = static_cast<uint32_t>(rounded);

    const int32_t block = allocate_block("stack:" + name, kPlaceHighest, thread->stack_size, 0);
    // The unfinished record is dropped on return; its uid has been used up and is not handed out
    // again here.
    if (block < 0) {
        return error_result(kErrorNoMemory);
    }
    thread->stack_block = block;
    thread->stack_base = find_block(block)->address;
    prepare_thread_stack(*thread);
    thread->status = ThreadStatus::dormant;

    const int32_t uid = thread->uid;
    if (trace_kernel()) {
        trace_kernel_line("[kernel] create thread uid=" + std::to_string(uid) + " name=" + name +
                          " entry=" + ambrel::hex32(entry) + " prio=" + ambrel::hex32(priority));
    }
    add_thread(std::move(thread));
    return uid;
}

// Only a dormant thread can start, whether new or ended earlier. All checks come before the first
// change, so a refused start leaves the record and stack as they were.
int32_t Kernel::start_thread(ambrel::AllegrexContext&, int32_t uid, uint32_t arg_size,
                             uint32_t arg_address) {
    Thread* thread = find_thread(uid);
    if (thread == nullptr) {
        return error_result(kErrorUnknownThread);
    }
    if (thread->status != ThreadStatus::dormant) {
        return error_result(kErrorThreadNotDormant);
    }
    const bool copy_arguments = arg_address != 0 && arg_size != 0;
    // The argument block is copied below the stack area; one that does not
    // fit in the stack with the entry frame would overwrite other memory.
    const uint64_t arg_room = copy_arguments ? (uint64_t{arg_size} + 15) & ~uint64_t{15} : 0;
    // The sum is 64 bits wide, so a huge argument size cannot wrap past the test. For 20 bytes of
    // arguments the room is 32, and the stack must hold 32 + 64 + 256 = 352 bytes.
    if (arg_room + kEntryFrame + kStackAreaSize > thread->stack_size) {
        return error_result(kErrorIllegalArgument);
    }

    // Starting from the template keeps registers of an earlier run out of the new one.
    thread->context = template_context;
    thread->context.gpr[kRegGp] = thread->gp;
    // Must precede the argument copy, which the stack fill would otherwise erase.
    const uint32_t top = prepare_thread_stack(*thread);

    uint32_t base = top;
    thread->context.gpr[kRegA1] = 0;
    if (copy_arguments) {
        base = top - static_cast<uint32_t>(arg_room);
        ambrel::GuestMemory& memory = runtime->memory;
        for (uint32_t i = 0; i < arg_size; ++i) {
            memory.store8(base + i, memory.load8(arg_address + i));
        }
        thread->context.gpr[kRegA1] = base;
    }
    // a0 carries the size as given, even when a null address means nothing was copied and a1 is 0.
    thread->context.gpr[kRegA0] = arg_size;
    thread->context.gpr[kRegK0] = thread->stack_area;
    // With the area at 0x09F00F00 and 20 bytes of arguments, base is 0x09F00EE0 and the stack
    // pointer 0x09F00EA0. Without arguments the frame lies directly below the area.
    thread->context.gpr[kRegSp] = base - kEntryFrame;
    thread->context.gpr[kRegRa] = kThreadExitStub;
    thread->context.pc = thread->entry;
    // Undoes any change_priority from an earlier run, along with its exit status and leftover
    // wakeups.
    thread->priority = thread->initial_priority;
    thread->exit_status = 0;
    thread->wakeup_count = 0;
    make_ready(*thread);

    if (trace_kernel()) {
        trace_kernel_line("[kernel] start thread uid=" + std::to_string(uid) +
                          " name=" + thread->name);
    }
    return 0;
}

void Kernel::exit_current_thread(ambrel::AllegrexContext& context, int32_t status,
                                 bool delete_it) {
    const int32_t uid = current_thread;
    Thread* thread = find_thread(uid);
    if (trace_kernel()) {
        trace_kernel_line("[kernel] exit thread uid=" + std::to_string(uid) +
                          " name=" + (thread != nullptr ? thread->name : std::string("?")) +
                          " status=" + std::to_string(status));
    }
    if (thread != nullptr) {
        thread->exit_status = status;
        // Set before the deletion below, since delete_thread refuses a running thread.
        thread->status = ThreadStatus::dormant;
        // Threads waiting for another's end stand in no queue, so every record is looked at. Each
        // one waiting on this uid gets the exit status as the result of its wait.
        for (auto& [other_uid, other] : threads) {
            if (other->status == ThreadStatus::waiting && other->wait.kind == WaitKind::thread_end &&
                other->wait.object == uid) {
                wake(*other, static_cast<uint32_t>(status));
            }
        }
        if (delete_it) {
            delete_thread(uid);
        }
    }
    current_thread = 0;
    schedule(context);
}

int32_t Kernel::terminate_thread(ambrel::AllegrexContext&, int32_t uid, bool delete_it) {
    Thread* thread = find_thread(uid);
    if (thread == nullptr) {
        return error_result(kErrorUnknownThread);
    }
    // The current thread has to leave through exit_current_thread, which also schedules a
    // successor.
    if (uid == current_thread) {
        return error_result(kErrorIllegalThread);
    }
    // A queue entry left behind would count again if the thread were restarted and waited on the
    // same object, giving it its old place in the queue. Waits without such a queue, like a delay,
    // are unaffected.
    if (thread->status == ThreadStatus::waiting) {
        remove_waiter(*thread);
    }
    thread->status = ThreadStatus::dormant;
    thread->exit_status = error_result(kErrorThreadTerminated);
    return delete_it ? delete_thread(uid) : 0;
}

int32_t Kernel::delete_thread(int32_t uid) {
    const auto found = threads.find(uid);
    if (found == threads.end()) {
        return error_result(kErrorUnknownThread);
    }
    const ThreadStatus status = found->second->status;
    if (status != ThreadStatus::dormant && status != ThreadStatus::dead) {
        return error_result(kErrorThreadNotDormant);
    }
    // 0 means the thread never got a stack block, as when the loader's allocation fails.
    if (found->second->stack_block != 0) {
        free_block(found->second->stack_block);
    }
    const Thread* const gone = found->second.get();
    // The pointer leaves the order list before the record is freed, since add_thread reads uids
    // through that list. The find relies on add_thread having entered each thread in both.
    thread_order.erase(std::find(thread_order.begin(), thread_order.end(), gone));
    threads.erase(found);
    return 0;
}

// A uid of 0 means the current thread, and a priority of 0 means the current thread's priority.
// Dormant threads are refused, as a start resets their priority anyway.
int32_t Kernel::change_priority(ambrel::AllegrexContext&, int32_t uid, uint32_t priority) {
    Thread* thread = find_thread(uid == 0 ? current_thread : uid);
    if (thread == nullptr) {
        return error_result(kErrorUnknownThread);
    }
    if (thread->status == ThreadStatus::dormant) {
        return error_result(kErrorThreadIsDormant);
    }
    if (priority == 0) {
        const Thread* current = current_record();
        priority = current != nullptr ? current->priority : thread->priority;
    }
    if (priority > kLowestPriority) {
        return error_result(kErrorIllegalPriority);
    }
    thread->priority = priority;
    // A ready thread takes a new sequence number even when its priority stays the same.
    if (thread->status == ThreadStatus::ready) {
        thread->ready_sequence = next_ready_sequence++;
    }
    return 0;
}

// Ends a thread whose entry function returned, with the return value in v0 (register 2) as its
// exit status. The loader thread, recognised by name, is deleted as well; others stay dormant and
// can be started again.
void Kernel::thread_exit_stub(ambrel::AllegrexContext& context) {
    const Thread* thread = current_record();
    const bool loader = thread != nullptr && thread->name == kLoaderThreadName;
    exit_current_thread(context, static_cast<int32_t>(context.gpr[2]), loader);
}

}  // namespace kelvane
