/*
 * Drives the processor through its public calls: three registrations on two channels, then
 * withdrawals, with the per-channel counts checked in between. Null consumers are enough because
 * registering only stores the pointer.
 */
#include <gtest/gtest.h>

#include "ChannelProcessor.h"
#include "ComponentFactory.h"

namespace {
TEST(ChannelProcessor, KeepsRegistrationsUntilTheyAreWithdrawn)
{
    IObject *object = nullptr;
    ASSERT_EQ(SingletonFactory<ChannelProcessor>(nullptr, &object), STATUS_SUCCESS);
    auto *processor = dynamic_cast<ChannelProcessor *>(object);
    ChannelRegistration *whitelist = nullptr, *firewall = nullptr, *again = nullptr;
    ASSERT_EQ(processor->RegisterChannelNotification(12, nullptr, &whitelist), STATUS_SUCCESS);
    ASSERT_EQ(processor->RegisterChannelNotification(60, nullptr, &firewall), STATUS_SUCCESS);
    ASSERT_EQ(processor->RegisterChannelNotification(12, nullptr, &again), STATUS_SUCCESS);
    // Registering channel 12 twice makes two separate nodes, so the count is 2, and withdrawing
    // one handle leaves the other counted.
    EXPECT_EQ(processor->Registrations(12), 2u);
    processor->UnregisterChannelNotification(whitelist);
    EXPECT_EQ(processor->Registrations(12), 1u);
    EXPECT_EQ(processor->Registrations(60), 1u);
    processor->UnregisterChannelNotification(firewall);
    // One left for the destructor to free.
    object->Release();
}
} // namespace
