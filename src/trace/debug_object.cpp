// The debug object: the stateless IDebugObject that forwards every slot to the one trace client, handed to
// other modules by ZT_getDebugObject2. ZT_getDebugObject hands out the client itself.
#include "cipc/trace.h"

namespace DBG {

IDebugObject::~IDebugObject() = default;

namespace {

class ZT_DebugObject final : public IDebugObject {
 public:
  void reset() override { client().reset(); }
  const std::string& application() override { return client().application(); }
  const std::string& name() override { return client().name(); }
  uint32_t mask() override { return client().mask(); }
  void configure(const char* name, int kind, const char* box) override {
    client().configure(name, static_cast<uint32_t>(kind), box, L"", L"");
  }
  void setNames(const char* application, const char* box) override { client().setNames(application, box); }
  uint32_t setMask(uint32_t levels) override { return client().setMask(levels); }
  void showThreadId(bool on) override { client().showThreadId(on); }
  void nop() override {}

 private:
  static DBG_Client2& client() { return DBG_Client2::instance(); }
};

ZT_DebugObject g_debugObject;

}  // namespace

}  // namespace DBG

DBG::DBG_Client2* ZT_getDebugObject() { return &DBG::DBG_Client2::instance(); }

DBG::IDebugObject* ZT_getDebugObject2() { return &DBG::g_debugObject; }
