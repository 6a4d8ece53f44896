// Handing semaphores, event flags, mutexes and mailboxes to the threads queued
// on them, in queue order, and taking threads out of those queues.
#include <algorithm>

#include "core/runtime.h"
#include "kernel/kernel.h"

namespace kelvane {

namespace {

template <typename Table>
WaitQueue* queue_of(Table& table, int32_t uid) {
    const auto found = table.find(uid);
    return found != table.end() ? &found->second.waiters : nullptr;
}

}  // namespace

// A queue entry counts only while its thread still waits on that very object:
// an entry left behind by a thread that has since begun another wait must not
// hand it this object.
bool Kernel::waits_on(int32_t uid, WaitKind kind, int32_t object) const {
    const Thread* thread = find_thread(uid);
    return thread != nullptr && thread->status == ThreadStatus::waiting &&
           thread->wait.kind == kind && thread->wait.object == object;
}

bool Kernel::event_flag_matches(uint32_t pattern, uint32_t wanted, uint32_t mode) {
    if ((mode & kEventFlagWaitOr) != 0) {
        return (pattern & wanted) != 0;
    }
    return (pattern & wanted) == wanted;
}

void Kernel::remove_waiter(Thread& thread) {
    WaitQueue* waiters = nullptr;
    switch (thread.wait.kind) {
    case WaitKind::sema: waiters = queue_of(semaphores, thread.wait.object); break;
    case WaitKind::eventflag: waiters = queue_of(event_flags, thread.wait.object); break;
    case WaitKind::mutex: waiters = queue_of(mutexes, thread.wait.object); break;
    case WaitKind::mailbox: waiters = queue_of(mailboxes, thread.wait.object); break;
    default: break;
    }
    if (waiters == nullptr) {
        return;
    }
    const auto found = std::find(waiters->begin(), waiters->end(), thread.uid);
    if (found != waiters->end()) {
        waiters->erase(found);
    }
}

void Kernel::cancel_waiters(WaitQueue& waiters, uint32_t result) {
    for (const int32_t uid : waiters) {
        Thread* thread = find_thread(uid);
        if (thread != nullptr && thread->status == ThreadStatus::waiting) {
            wake(*thread, result);
        }
    }
    WaitQueue().swap(waiters);
}

void Kernel::release_semaphore_waiters(int32_t uid) {
    const auto found = semaphores.find(uid);
    if (found == semaphores.end()) {
        return;
    }
    Semaphore& semaphore = found->second;
    while (!semaphore.waiters.empty()) {
        const int32_t head = semaphore.waiters.front();
        if (!waits_on(head, WaitKind::sema, uid)) {
            semaphore.waiters.pop_front();
            continue;
        }
        Thread& thread = *find_thread(head);
        // Both sides signed and wide: a count driven below zero by a negative
        // signal satisfies no request, and no request wraps the count.
        const int64_t wanted = thread.wait.value;
        if (wanted > semaphore.count) {
            break;
        }
        semaphore.count = static_cast<int32_t>(semaphore.count - wanted);
        semaphore.waiters.pop_front();
        wake(thread, 0);
    }
}

void Kernel::release_event_flag_waiters(int32_t uid) {
    const auto found = event_flags.find(uid);
    if (found == event_flags.end()) {
        return;
    }
    EventFlag& flag = found->second;
    for (auto it = flag.waiters.begin(); it != flag.waiters.end();) {
        if (!waits_on(*it, WaitKind::eventflag, uid)) {
            it = flag.waiters.erase(it);
            continue;
        }
        Thread& thread = *find_thread(*it);
        const uint32_t wanted = thread.wait.value;
        const uint32_t mode = thread.wait.mode;
        if (!event_flag_matches(flag.pattern, wanted, mode)) {
            ++it;
            continue;
        }
        // The waiter sees the pattern as it was before its own clear.
        if (thread.wait.result_address != 0) {
            runtime->memory.store32(thread.wait.result_address, flag.pattern);
        }
        if ((mode & kEventFlagClearAll) != 0) {
            flag.pattern = 0;
        } else if ((mode & kEventFlagClearPattern) != 0) {
            flag.pattern &= ~wanted;
        }
        it = flag.waiters.erase(it);
        wake(thread, 0);
    }
}

void Kernel::release_mutex_waiters(int32_t uid) {
    const auto found = mutexes.find(uid);
    if (found == mutexes.end()) {
        return;
    }
    Mutex& mutex = found->second;
    while (mutex.lock_count == 0 && !mutex.waiters.empty()) {
        const int32_t head = mutex.waiters.front();
        mutex.waiters.pop_front();
        if (!waits_on(head, WaitKind::mutex, uid)) {
            continue;
        }
        Thread& thread = *find_thread(head);
        mutex.owner = head;
        mutex.lock_count = static_cast<int32_t>(thread.wait.value);
        wake(thread, 0);
        // One owner per hand-over, even for a waiter that asked for no locks.
        break;
    }
}

void Kernel::release_mailbox_waiters(int32_t uid) {
    const auto found = mailboxes.find(uid);
    if (found == mailboxes.end()) {
        return;
    }
    Mailbox& mailbox = found->second;
    while (!mailbox.messages.empty() && !mailbox.waiters.empty()) {
        const int32_t head = mailbox.waiters.front();
        mailbox.waiters.pop_front();
        if (!waits_on(head, WaitKind::mailbox, uid)) {
            continue;
        }
        Thread& thread = *find_thread(head);
        const uint32_t message = mailbox.messages.front();
        mailbox.messages.pop_front();
        if (thread.wait.result_address != 0) {
            runtime->memory.store32(thread.wait.result_address, message);
        }
        wake(thread, 0);
    }
}

}  // namespace kelvane
