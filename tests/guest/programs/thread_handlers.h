/* Where the thread_handlers guest program leaves its observations: indexes
   of its `results` words and of its `trace` of steps, shared with the test
   that reads them. Plain C, for the guest program and the host test alike. */
#ifndef THREAD_HANDLERS_H
#define THREAD_HANDLERS_H

enum ThreadHandlerResult {
    R_TMU_ID,
    R_KL_ID,
    R_PRIORITY,
    R_CREATE_PRIORITY_0,
    R_CREATE_PRIORITY_128,
    R_CREATE_STACK_511,
    R_CREATE_ENTRY_UNALIGNED,
    R_STACK_512,
    R_STACK_513,
    R_LONG_NAME_UID,
    R_EXIT_STATUS_FRESH,
    R_EXIT_STATUS_READY,
    R_TERMINATE,
    R_EXIT_STATUS_TERMINATED,
    R_DELETE_SELF,
    R_TERMINATE_SELF,
    R_WAIT_SELF,
    R_WAIT_UNKNOWN,
    R_WAIT_EXITED,
    R_WAIT_ZERO_TIMEOUT,
    R_WAIT_ZERO_TIMEOUT_WORD,
    R_WAIT_TIMED,
    R_WAIT_TIMED_WORD,
    R_WAIT_TIMED_ELAPSED,
    R_WAIT_EXIT_DELETED,
    R_REFER_DELETED,
    R_WAIT_ENDED,
    R_WAKE_FIRST,
    R_WAKE_SECOND,
    R_SLEEPS_BEFORE,
    R_SLEEPER_STATUS,
    R_SLEEPER_WAIT_TYPE,
    R_SLEEPER_WAKEUPS,
    R_SLEEPS_AFTER,
    R_WAKE_UNKNOWN,
    R_RELEASE,
    R_NAP_RESULT,
    R_NAP_ELAPSED,
    R_RELEASE_NOT_WAITING,
    R_RELEASE_UNKNOWN,
    R_SUSPEND_ZERO,
    R_SUSPEND_SELF,
    R_SUSPEND_DORMANT,
    R_SUSPEND,
    R_SUSPEND_TWICE,
    R_SUSPENDED_WAITING_STATUS,
    R_SUSPENDED_READY_STATUS,
    R_RESUME,
    R_RESUME_NOT_SUSPENDED,
    R_REFER_SIZE_0,
    R_REFER_SIZE_40,
    R_REFER_SIZE_200,
    R_REFER_NO_RECORD,
    R_DISPATCH_FIRST,
    R_DISPATCH_SECOND,
    R_DISPATCH_RESUME,
    R_ATTR_SET,
    R_ATTR_SET_READ,
    R_ATTR_CLEAR,
    R_ATTR_CLEAR_READ,
    R_CHANGE_PRIORITY,
    R_CHANGED_PRIORITY,
    R_CHANGE_PRIORITY_DORMANT,
    R_CHANGE_PRIORITY_129,
    R_CHECK_CALLBACK,
    R_DELAY_CB,
    R_SLEEP_CB_WAKEUPS,
    R_SLEEP_CB,
    R_COUNT
};

/* Steps noted in `trace`, in the order they ran. */
enum ThreadHandlerStep {
    S_QUICK_RAN = 1,
    S_MAIN_AFTER_QUICK,
    S_SUSPENDED_WOKEN,
    S_SUSPENDED_RAN,
    S_MAIN_AFTER_RESUME,
    S_DISPATCH_OFF_STARTED,
    S_EAGER_RAN,
    S_MAIN_AFTER_DISPATCH_ON,
    S_COUNT
};

/* Bytes of each information-record buffer; larger than the record. */
#define INFO_BUFFER_SIZE 208

#endif
