// Mailboxes: guest message addresses carried from senders to receivers in the
// order they were sent. The queue lives in the kernel's record; the guest's
// message structure (its link and priority words) is never read or written.
#include <string>
#include <utility>

#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"
#include "kernel/thread_manager/queued_wait.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

// Handlers that let guest threads pass 32-bit message addresses through mailboxes kept in the
// kernel's table under a UID. Sending appends to a mailbox's queue and then asks the kernel to
// release waiters; polling and receiving take from the front. A receive that cannot be served at
// once parks the caller in the mailbox's waiter queue, while a poll reports an empty mailbox as an
// error. Each handler looks the mailbox up by UID again, so no reference outlives a call.
constexpr uint32_t kErrorUnknownMailbox = 0x8002019B;
constexpr uint32_t kErrorMailboxEmpty = 0x800201B2;

constexpr uint32_t kMailboxPriorityOrder = 0x400;

// The queue must not be empty, which both callers check first. Storing before popping keeps the
// message queued if the store throws.
void take_message(Runtime& runtime, Mailbox& mailbox, uint32_t result_address) {
    store_if(runtime.memory, result_address, mailbox.messages.front());
    mailbox.messages.pop_front();
}

void create_mbx(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = k.next_uid++;
    Mailbox mailbox;
    mailbox.name = read_cstring(runtime.memory, context.gpr[kA0], kNameLimit);
    mailbox.attributes = context.gpr[kA1];
    // The attribute only triggers the log line; no later step here consults it when choosing a
    // message.
    if ((mailbox.attributes & kMailboxPriorityOrder) != 0) {
        log_once("mbx-priority", "[kernel] mailbox \"" + mailbox.name +
                                     "\" asks for messages in priority order; they are "
                                     "delivered in the order they were sent");
    }
    // The record is moved away here, so the log text above has to read its name first.
    k.mailboxes.emplace(uid, std::move(mailbox));
    k.finish(context, static_cast<uint32_t>(uid));
}

void delete_mbx(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    delete_queued_object(k, context, k.mailboxes, signed_arg(context, kA0), kErrorUnknownMailbox);
}

void send_mbx(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(context, kA0);
    const auto found = k.mailboxes.find(uid);
    if (found == k.mailboxes.end()) {
        k.finish(context, kErrorUnknownMailbox);
        return;
    }
    // Only the address is queued, unchecked, so the guest must keep the message itself intact
    // until a receiver has used it.
    found->second.messages.push_back(context.gpr[kA1]);
    // The sender's call ends first, so a receiver woken below never preempts
    // the sender inside this call; it runs at the next scheduling point.
    k.finish(context, 0);
    k.release_mailbox_waiters(uid);
}

// Never parks the caller and does not look at the waiter queue, unlike receive_mbx.
void poll_mbx(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const auto found = k.mailboxes.find(signed_arg(context, kA0));
    if (found == k.mailboxes.end()) {
        k.finish(context, kErrorUnknownMailbox);
        return;
    }
    if (found->second.messages.empty()) {
        k.finish(context, kErrorMailboxEmpty);
        return;
    }
    take_message(runtime, found->second, context.gpr[kA1]);
    k.finish(context, 0);
}

void receive_mbx(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(context, kA0);
    const auto found = k.mailboxes.find(uid);
    if (found == k.mailboxes.end()) {
        k.finish(context, kErrorUnknownMailbox);
        return;
    }
    Mailbox& mailbox = found->second;
    // Earlier waiters come first: with one thread parked and one message queued, a new caller
    // parks behind that thread instead of taking the message.
    if (mailbox.waiters.empty() && !mailbox.messages.empty()) {
        take_message(runtime, mailbox, context.gpr[kA1]);
        k.finish(context, 0);
        return;
    }
    WaitState wait;
    wait.kind = WaitKind::mailbox;
    wait.object = uid;
    // The wait carries the destination address because the message arrives after this handler has
    // returned.
    wait.result_address = context.gpr[kA1];
    wait.timeout_address = context.gpr[kA2];
    park_in_queue(k, context, mailbox.waiters, wait);
}

}  // namespace

void register_mailboxes(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelCreateMbx", create_mbx);
    registrar.add(kThreadMan, "sceKernelDeleteMbx", delete_mbx);
    registrar.add(kThreadMan, "sceKernelSendMbx", send_mbx);
    registrar.add(kThreadMan, "sceKernelPollMbx", poll_mbx);
    registrar.try_add(kThreadMan, "sceKernelReceiveMbx", receive_mbx);
    // Both receive names share one handler, so nothing here sets the CB form apart.
    registrar.add(kThreadMan, "sceKernelReceiveMbxCB", receive_mbx);
}

}  // namespace kelvane
