// Message pipes: bytes from sending threads to receiving threads through an
// optional buffer. The byte movement and the queues of pending transfers are
// the pipe engine's; these handlers create and delete pipes, copy bytes
// between guest memory and the engine and turn the engine's tickets into
// host waits that the kernel polls.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/message_pipe.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;
using kernel_pipes::MessagePipe;

constexpr uint32_t kErrorUnknownMsgPipe = 0x8002019E;
constexpr uint32_t kErrorPipeFull = 0x800201B3;
constexpr uint32_t kErrorPipeEmpty = 0x800201B4;

constexpr uint32_t kAttrHighMemory = 0x4000;
constexpr uint32_t kRecordSize = 56;

struct MsgPipeObject {
    std::string name;
    uint32_t attributes = 0;
    int32_t block_uid = -1;
    MessagePipe pipe;
};

std::map<int32_t, MsgPipeObject>& msg_pipe_table() {
    static std::map<int32_t, MsgPipeObject> table;
    return table;
}

MsgPipeObject* find_pipe(int32_t uid) { return find_object(msg_pipe_table(), uid); }

// The condition of a thread with a transfer in a pipe. A named type, so that
// the pipe can tell which of its tickets still have a thread waiting on them.
struct PipePoll {
    int32_t uid = 0;
    uint64_t ticket = 0;
    uint64_t generation = 0;
    bool receiving = false;
    uint32_t buffer_address = 0;
    uint32_t count_address = 0;
    uint32_t timeout_address = 0;
    GuestMemory* memory = nullptr;

    std::optional<uint32_t> operator()(bool timed_out) const;
};

// Withdraws the transfers of threads that no longer wait for them: such a
// send would keep every later send behind it, such a receive would swallow
// bytes meant for the next receiver. `keep` is the caller's own ticket while
// its wait is being set up.
void drop_stale_tickets(int32_t uid, MessagePipe& pipe, uint64_t keep = 0) {
    for (const uint64_t ticket : pipe.tickets()) {
        if (ticket != keep && !ticket_waited<PipePoll>(kernel(), uid, ticket)) {
            pipe.withdraw(ticket);
        }
    }
}

// Raises guest memory's own error for the first byte of the range that is not
// guest memory.
void require_guest_range(const GuestMemory& memory, uint32_t address, uint32_t size) {
    const uint32_t good = guest_prefix(memory, address, size);
    if (good < size) {
        (void)memory.load8(address + good);
    }
}

// The bytes a receive took, into the caller's buffer, and their count.
void deliver(GuestMemory& memory, uint32_t buffer_address, uint32_t count_address,
             const std::vector<uint8_t>& data) {
    if (!data.empty()) {
        memory.copy_in(buffer_address, data);
    }
    store_if(memory, count_address, static_cast<uint32_t>(data.size()));
}

// The timeout of a blocking transfer. Its count word is checked up front as
// well: the poll that writes it runs later, inside the kernel's timer pass,
// where a failure would leave the scheduler half way through.
std::optional<uint64_t> blocking_timeout(const GuestMemory& memory, uint32_t count_address,
                                         uint32_t timeout_address) {
    const std::optional<uint64_t> timeout = read_timeout(memory, timeout_address);
    if (count_address != 0) {
        require_guest_range(memory, count_address, 4);
    }
    return timeout;
}

std::optional<uint32_t> PipePoll::operator()(bool timed_out) const {
    MsgPipeObject* object = find_pipe(uid);
    if (object == nullptr) {
        return kErrorWaitDeleted;
    }
    MessagePipe& pipe = object->pipe;
    if (pipe.generation() != generation) {
        return kErrorWaitCancelled;
    }
    drop_stale_tickets(uid, pipe, ticket);
    if (receiving) {
        if (const std::optional<std::vector<uint8_t>> data = pipe.received(ticket)) {
            deliver(*memory, buffer_address, count_address, *data);
            return 0u;
        }
    } else if (const std::optional<uint32_t> count = pipe.sent(ticket)) {
        store_if(*memory, count_address, *count);
        return 0u;
    }
    if (!timed_out) {
        return std::nullopt;
    }
    const uint32_t taken = pipe.withdraw(ticket);
    // A receive that gives up keeps nothing: its bytes went back to the pipe.
    store_if(*memory, count_address, receiving ? 0 : taken);
    store_if(*memory, timeout_address, 0);
    return kErrorWaitTimeout;
}

// A waiting thread learns that its transfer is done only at its next poll.
// A cancel or deletion in between must not take away a transfer that has
// already finished (a receiver would lose its bytes), so those waits end
// now, as their poll would have ended them.
void end_finished_waits(int32_t uid) {
    Kernel& k = kernel();
    for_each_host_waiter<PipePoll>(k, uid, [&](auto& thread, const PipePoll& poll) {
        if (const std::optional<uint32_t> result = poll(false)) {
            k.wake(thread, *result);
        }
    });
}

// The pipe of a0 without the transfers nobody waits on; nullptr, with the
// call ended, when there is none.
MsgPipeObject* live_pipe_argument(Kernel& k, AllegrexContext& context) {
    const int32_t uid = signed_arg(context, kA0);
    MsgPipeObject* object = find_pipe(uid);
    if (object == nullptr) {
        k.finish(context, kErrorUnknownMsgPipe);
        return nullptr;
    }
    drop_stale_tickets(uid, object->pipe);
    return object;
}

void create_msg_pipe(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    std::string name = read_cstring(runtime.memory, context.gpr[kA0], kNameLimit);
    const uint32_t attributes = context.gpr[kA2];
    const uint32_t capacity = context.gpr[kA3];
    int32_t block = -1;
    if (capacity != 0) {
        const uint32_t placement =
            (attributes & kAttrHighMemory) != 0 ? kPlaceHighest : kPlaceLowest;
        block = k.allocate_block("MsgPipe", placement, capacity, 0);
        if (block < 0) {
            k.finish(context, kErrorNoMemory);
            return;
        }
    }
    if (trace_sync()) {
        log_sync("[kernel] CreateMsgPipe \"" + name + "\" size=" + std::to_string(capacity) +
                 " attr=" + ambrel::hex32(attributes));
    }
    const int32_t uid = k.next_uid++;
    msg_pipe_table().insert_or_assign(
        uid, MsgPipeObject{std::move(name), attributes, block, MessagePipe(capacity)});
    k.finish(context, static_cast<uint32_t>(uid));
}

void delete_msg_pipe(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    const auto found = msg_pipe_table().find(signed_arg(context, kA0));
    if (found == msg_pipe_table().end()) {
        k.finish(context, kErrorUnknownMsgPipe);
        return;
    }
    end_finished_waits(found->first);
    if (found->second.block_uid >= 0) {
        k.free_block(found->second.block_uid);
    }
    msg_pipe_table().erase(found);
    k.finish(context, 0);
}

// The caller's bytes, or as many zeros when the range is not all guest
// memory; zeros take no host storage, so a guest-given size never costs more
// than the guest memory it names.
struct Message {
    std::vector<uint8_t> bytes;
    bool zeros = false;
};

Message read_message(const GuestMemory& memory, uint32_t address, uint32_t size) {
    Message message;
    if (size != 0 && memory.contains(address, size)) {
        message.bytes.resize(size);
        memory.copy_out(address, message.bytes);
    } else {
        message.zeros = true;
    }
    return message;
}

// Parks the caller on its ticket; a ticket that no thread ended up waiting
// on (the transfer finished at once, or the kernel would not park the
// caller) is withdrawn afterwards.
void wait_for_ticket(AllegrexContext& context, const PipePoll& poll,
                     std::optional<uint64_t> timeout) {
    Kernel& k = kernel();
    k.wait_host(context, timeout, poll, false);
    if (MsgPipeObject* object = find_pipe(poll.uid)) {
        drop_stale_tickets(poll.uid, object->pipe);
    }
}

HleHandler make_send(bool may_block) {
    return [may_block](Runtime& runtime, AllegrexContext& context) {
        Kernel& k = kernel();
        MsgPipeObject* object = live_pipe_argument(k, context);
        if (object == nullptr) {
            return;
        }
        const int32_t uid = signed_arg(context, kA0);
        GuestMemory& memory = runtime.memory;
        const uint32_t size = context.gpr[kA2];
        const bool wait_all = context.gpr[kA3] == 0;
        const uint32_t count_address = context.gpr[kT0];
        MessagePipe& pipe = object->pipe;
        Message message = read_message(memory, context.gpr[kA1], size);
        if (!may_block) {
            const std::optional<uint32_t> count =
                message.zeros ? pipe.try_send_zeros(size, wait_all)
                              : pipe.try_send(std::move(message.bytes), wait_all);
            if (!count) {
                k.finish(context, kErrorPipeFull);
                return;
            }
            store_if(memory, count_address, *count);
            k.finish(context, 0);
            return;
        }
        const uint32_t timeout_address = context.gpr[kT1];
        const std::optional<uint64_t> timeout =
            blocking_timeout(memory, count_address, timeout_address);
        const uint64_t ticket = message.zeros ? pipe.send_zeros(size, wait_all)
                                              : pipe.send(std::move(message.bytes), wait_all);
        const PipePoll poll{uid, ticket, pipe.generation(), false, 0, count_address,
                            timeout_address, &memory};
        wait_for_ticket(context, poll, timeout);
    };
}

HleHandler make_receive(bool may_block) {
    return [may_block](Runtime& runtime, AllegrexContext& context) {
        Kernel& k = kernel();
        MsgPipeObject* object = live_pipe_argument(k, context);
        if (object == nullptr) {
            return;
        }
        const int32_t uid = signed_arg(context, kA0);
        GuestMemory& memory = runtime.memory;
        const uint32_t buffer_address = context.gpr[kA1];
        const uint32_t size = context.gpr[kA2];
        const bool wait_all = context.gpr[kA3] == 0;
        const uint32_t count_address = context.gpr[kT0];
        // The bytes taken for the caller are held on the host until they
        // are stored, so the buffer they go to is checked first: a size
        // the guest cannot hold never makes the host hold it either. Only
        // what will be stored is checked: a large size with little in the
        // pipe takes what is there.
        MessagePipe& pipe = object->pipe;
        if (!may_block) {
            const std::optional<uint32_t> count = pipe.receivable(size, wait_all);
            if (!count) {
                k.finish(context, kErrorPipeEmpty);
                return;
            }
            require_guest_range(memory, buffer_address, *count);
            const std::optional<std::vector<uint8_t>> data = pipe.try_receive(size, wait_all);
            if (!data) {
                k.finish(context, kErrorPipeEmpty);
                return;
            }
            deliver(memory, buffer_address, count_address, *data);
            k.finish(context, 0);
            return;
        }
        // A blocking receive that takes all of its size stores all of it;
        // one that takes part stores at most what the buffer's guest memory
        // holds, so it asks for no more (and fails at once when not even the
        // first byte could be stored).
        uint32_t wanted = size;
        if (!wait_all) {
            wanted = std::max(guest_prefix(memory, buffer_address, size), std::min<uint32_t>(size, 1));
        }
        require_guest_range(memory, buffer_address, wanted);
        const uint32_t timeout_address = context.gpr[kT1];
        const std::optional<uint64_t> timeout =
            blocking_timeout(memory, count_address, timeout_address);
        const uint64_t ticket = pipe.receive(wanted, wait_all);
        const PipePoll poll{uid, ticket, pipe.generation(), true, buffer_address, count_address,
                            timeout_address, &memory};
        wait_for_ticket(context, poll, timeout);
    };
}

void cancel_msg_pipe(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    MsgPipeObject* object = live_pipe_argument(k, context);
    if (object == nullptr) {
        return;
    }
    log_once("mpp-cancel", "[kernel] sceKernelCancelMsgPipe (UNVERIFIED: no game traced yet)");
    MessagePipe& pipe = object->pipe;
    end_finished_waits(signed_arg(context, kA0));
    const uint32_t senders = pipe.pending_sends();
    const uint32_t receivers = pipe.pending_receives();
    pipe.cancel();
    pipe.clear_buffer();
    store_if(runtime.memory, context.gpr[kA1], senders);
    store_if(runtime.memory, context.gpr[kA2], receivers);
    k.finish(context, 0);
}

void refer_msg_pipe_status(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const MsgPipeObject* object = live_pipe_argument(k, context);
    if (object == nullptr) {
        return;
    }
    log_once("mpp-refer",
             "[kernel] sceKernelReferMsgPipeStatus (UNVERIFIED: no game traced yet)");
    const MessagePipe& pipe = object->pipe;
    GuestMemory& memory = runtime.memory;
    const uint32_t address = context.gpr[kA1];
    if (address != 0 && memory.load32(address) >= kRecordSize) {
        // A withdrawn receive can leave more bytes buffered than the capacity.
        const uint32_t free_space =
            pipe.capacity() > pipe.buffered() ? pipe.capacity() - pipe.buffered() : 0;
        std::array<uint8_t, kRecordSize - 4> record{};
        std::memcpy(record.data(), object->name.data(), std::min<size_t>(object->name.size(), 32));
        put_le32(record, 32, object->attributes);
        put_le32(record, 36, pipe.capacity());
        put_le32(record, 40, free_space);
        put_le32(record, 44, pipe.pending_sends());
        put_le32(record, 48, pipe.pending_receives());
        memory.copy_in(address + 4, record);
    }
    k.finish(context, 0);
}

}  // namespace

void register_msg_pipes(HleRegistrar& registrar) {
    // A registration binds the handlers for a freshly made kernel, whose UID
    // counter starts again: pipes of an earlier kernel must not answer to them.
    msg_pipe_table().clear();
    registrar.add(kThreadMan, "sceKernelCreateMsgPipe", create_msg_pipe);
    registrar.add(kThreadMan, "sceKernelDeleteMsgPipe", delete_msg_pipe);
    registrar.add(kThreadMan, "sceKernelSendMsgPipe", make_send(true));
    registrar.add(kThreadMan, "sceKernelSendMsgPipeCB", make_send(true));
    registrar.add(kThreadMan, "sceKernelTrySendMsgPipe", make_send(false));
    registrar.add(kThreadMan, "sceKernelReceiveMsgPipe", make_receive(true));
    registrar.add(kThreadMan, "sceKernelReceiveMsgPipeCB", make_receive(true));
    registrar.add(kThreadMan, "sceKernelTryReceiveMsgPipe", make_receive(false));
    registrar.add(kThreadMan, "sceKernelCancelMsgPipe", cancel_msg_pipe);
    registrar.add(kThreadMan, "sceKernelReferMsgPipeStatus", refer_msg_pipe_status);
}

}  // namespace kelvane
