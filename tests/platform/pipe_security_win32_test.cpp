// The DACL that pipe instances carry on Windows: everyone may connect, read and write, but not change the
// security or serve instances of the pipe; owner, SYSTEM and administrators have full control. Wine keeps
// the descriptor but does not enforce it, so this reads it back rather than trying a foreign account.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform_fixture.h"

using namespace platform_test;

TEST(PipeSecurity, EveryoneReadsAndWritesButCannotChangeRightsOrServe) {
  // The peer policy is accepted but changes nothing here: the security descriptor decides.
  for (platform::PeerPolicy policy : {platform::PeerPolicy::kUser, platform::PeerPolicy::kAll}) {
    SCOPED_TRACE(static_cast<int>(policy));
    platform::set_peer_policy(policy);
    Owned pipe = server(unique_pipe("sddl"));
    ASSERT_TRUE(pipe.valid());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null DACL would grant everything to everyone";

    PSID everyone = nullptr;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    bool found = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !EqualSid(&ace->SidStart, everyone)) continue;
      found = true;
      const DWORD mask = ace->Mask;
      EXPECT_EQ(mask & (FILE_READ_DATA | FILE_WRITE_DATA), static_cast<DWORD>(FILE_READ_DATA | FILE_WRITE_DATA));
      EXPECT_EQ(mask & (WRITE_DAC | WRITE_OWNER | FILE_CREATE_PIPE_INSTANCE | GENERIC_ALL), 0u) << std::hex << mask;
    }
    EXPECT_TRUE(found) << "an ACE for Everyone";
    FreeSid(everyone);
    LocalFree(sd);
  }
  platform::set_peer_policy(platform::PeerPolicy::kFromEnvironment);
}

// A client end lets its server identify the client's user but never act as it: a peer whose pipe we open
// (one named in a message we answer, or whoever made the trace viewer's pipe first) must not get our token.
// Wine hands out the impersonation level whatever the client asked for, so there this cannot be checked.
TEST(PipeSecurity, ServerOfAClientEndCanIdentifyButNotImpersonate) {
  if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine ignores the impersonation level a client asks for";
  Connection c("sqos");
  ASSERT_TRUE(c.connected);
  ASSERT_TRUE(write_text(c.peer.get(), "x"));
  char byte = 0;
  uint32_t got = 0;
  // The server can impersonate only once it has read from the pipe.
  if (!platform::read_file(c.pipe.get(), &byte, 1, &got, &c.op.ov)) {
    ASSERT_EQ(platform::get_last_error(), platform::kErrorIoPending);
    ASSERT_TRUE(c.op.wait());
  }
  ASSERT_TRUE(ImpersonateNamedPipeClient(c.pipe.get()));
  HANDLE token = nullptr;
  SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
  DWORD size = 0;
  const bool read = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
                    GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
  RevertToSelf();
  if (token) CloseHandle(token);
  ASSERT_TRUE(read);
  EXPECT_LE(level, SecurityIdentification);
}
