// The sink base: a kind name and the default answer of isReady.
#include "cipc/trace.h"

namespace DBG {

ZT_LoggerBase::ZT_LoggerBase(const wchar_t* kindName) : kindName_(kindName ? kindName : L"") {}

ZT_LoggerBase::~ZT_LoggerBase() = default;

bool ZT_LoggerBase::isReady() { return true; }

}  // namespace DBG
