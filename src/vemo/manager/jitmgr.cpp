// JITManager construction: makes the host singleton and points g_pHost at it.
#include "manager/jitmgr.h"

#include "host/VemoJitHost.h"

JITManager::JITManager() : mThisModule(nullptr) { g_pHost = &VemoJitHost::I(); }

// Libraries stay loaded and are not deleted at process exit; only the table goes.
JITManager::~JITManager() {}
