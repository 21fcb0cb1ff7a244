// A token manager over a fresh fake module, started with the slots a test adds.
#pragma once

#include "FakeModule.h"
#include "QPKCSManager.h"

#include <gtest/gtest.h>

class ManagerFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.ok());
        fake.Reset();
    }
    void start()
    {
        ASSERT_EQ(manager.initialize(fake.path()), 0u);
        fake.mark();
    }
    // Slot 0x1 with the token "Fake Token".
    void startWithOneToken()
    {
        fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
        start();
    }
    // A session on `slot`, logged in as the user when asked.
    CK_SESSION_HANDLE session(CK_SLOT_ID slot, bool userLogin)
    {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(manager.openSession(slot, &handle), 0u);
        if (userLogin)
        {
            EXPECT_EQ(manager.login(handle, CKU_USER, "1234"), 0u);
        }
        return handle;
    }
    void TearDown() override { manager.finalize(); }

    FakeModule fake;
    QPKCSManager manager;
};
