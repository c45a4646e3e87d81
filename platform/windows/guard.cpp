// The fault guard on Windows: a frame-based structured exception handler over the span of the body.
//
// GCC has no __try, so the frame is written by hand: a small trampoline whose unwind data names
// GuardFrameHandler as its exception handler calls the body. When the system dispatches an exception raised
// anywhere below that frame (in the filter's code or inside a system DLL that the filter called), handlers
// nearer the fault see it first, so a probe that catches its own faults keeps them. Our handler takes every
// exception that reaches it, whatever its code: processor faults, software exceptions (RaiseException), guard
// pages, invalid handles, breakpoints. Only a C++ throw goes on searching, to the catch around the trampoline,
// which ends the body the same way after the C++ runtime has unwound it. For the others it unwinds to the
// trampoline's resume point with RtlUnwindEx, exactly as an __except block does: the system DLLs' termination
// handlers in between run, and the compiler's C++ frames run no destructors for an exception that is not a
// C++ one.
#include "platform/guard.h"

#include <malloc.h>  // _resetstkoflw

#include "platform/win32.h"

extern "C" {
// Calls body(context) inside the guarded frame. 0 when body returned; the exception code when a processor
// fault unwound it back to the frame.
DWORD MoraCallInGuardFrame(mora::GuardedBody body, void* context);
EXCEPTION_DISPOSITION MoraGuardFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT* context,
                                            DISPATCHER_CONTEXT* dispatcher);
// The instruction after the body's call, where an unwound fault resumes with the code in eax.
extern const char MoraGuardResume[];
}

// 40 bytes of frame: the 32-byte home area the callee may use, and 8 more so that the call is made with the
// stack aligned to 16. The handler is registered for the exception phase only (@except): the frame has
// nothing to clean up when an exception unwinds through it.
asm(R"(
    .text
    .p2align 4
    .def MoraCallInGuardFrame; .scl 2; .type 32; .endef
    .globl MoraCallInGuardFrame
    .seh_proc MoraCallInGuardFrame
MoraCallInGuardFrame:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler MoraGuardFrameHandler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
MoraGuardResume:
    addq $40, %rsp
    retq
    .seh_endproc
)");

namespace mora {
namespace {

// The code under which GCC raises its C++ exceptions ("GCC" with the customer bit).
constexpr DWORD kCppExceptionCode = 0x20474343u;
// The code the guard reports for an exception raised with code 0, which would read as a body that finished.
constexpr DWORD kZeroCodeException = 0xE0000000u;

// The body under the frame; a C++ exception escaping it ends it as a fault does, so that it never unwinds
// through the import's caller.
DWORD CallBody(GuardedBody body, void* context) {
  try {
    return MoraCallInGuardFrame(body, context);
  } catch (...) {
    return kCppExceptionCode;
  }
}

}  // namespace

bool RunGuarded(GuardedBody body, void* context) {
  DWORD code = CallBody(body, context);
  // The overflow used up the stack's guard page; without a new one the next overflow ends the process.
  if (code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  return code != 0;
}

}  // namespace mora

extern "C" EXCEPTION_DISPOSITION MoraGuardFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                       CONTEXT* context, DISPATCHER_CONTEXT* dispatcher) {
  (void)context;
  // Registered for the exception phase only, but a nested or exit unwind is never ours to stop.
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
  // A C++ exception is left to the C++ runtime, which unwinds it to the catch around the trampoline.
  if (record->ExceptionCode == mora::kCppExceptionCode) return ExceptionContinueSearch;
  // Unwinds every frame below ours and resumes at MoraGuardResume with the code as the trampoline's result,
  // never 0, which the trampoline returns for a body that finished.
  const DWORD code = record->ExceptionCode != 0 ? record->ExceptionCode : mora::kZeroCodeException;
  RtlUnwindEx(establisherFrame, const_cast<char*>(MoraGuardResume), record,
              reinterpret_cast<void*>(static_cast<ULONG_PTR>(code)), dispatcher->ContextRecord,
              dispatcher->HistoryTable);
  return ExceptionContinueSearch;  // RtlUnwindEx does not return
}
