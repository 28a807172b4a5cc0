// NativeJitHost: the host handed to generated libraries; a slot that fails throws a Tavlo::Error.
#pragma once

#include "Jit_Object.h"
#include "host/VemoJitHost.h"

// Forwards every slot to the module's VemoJitHost. Where a slot fails with an interpreter error
// set, the error is taken out of the interpreter and thrown as a Tavlo::Error at that point, so
// native code never runs on with a failed value; the module's own code keeps the plain results.
class NativeJitHost final : public JitHost, public Singleton<NativeJitHost> {
public:
    NativeJitHost() : m_h(VemoJitHost::I()) {}

    TAVLO_HOST_SLOTS(VEMO_OVERRIDE_SLOT)

private:
    VemoJitHost& m_h;
};

// Throws the interpreter's error as a Tavlo::Error holding it; an error is set when this is called.
[[noreturn]] void ThrowPythonError();

// Raises a Tavlo::Error that left native code as a Python error; fname and argNames name the
// argument it came from when it was thrown converting an element of args.
void RaiseNativeError(Tavlo::Error& e, const char* fname, PyObject* args,
                      const std::vector<PyObject*>& argNames) noexcept;

// Puts prefix before the message of the error that is set, when the error is one of a plain type
// (TypeError, ValueError and the like), keeping its traceback and chained errors; others stay as
// they are.
void PrefixPythonError(const std::string& prefix);
