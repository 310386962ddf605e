// The volatile provider under measure, behind three calls: a collection of records named by their
// index text, each with the same named attributes; finding one record and reading all of them.
#pragma once

#include <array>
#include <string>

#include "StmCallbacks.h"
#include "StorageDefinitions.h"

inline constexpr uint32_t PROVIDER_ATTRIBUTES = 4;

using ProviderAttributeNames = std::array<UNICODE_STRING, PROVIDER_ATTRIBUTES>;

// Sets the provider up with one empty collection; false on failure.
bool ProviderSetUp();
bool ProviderAddRecord(PCUNICODE_STRING name, const ProviderAttributeNames &attributes,
                       const std::array<std::string, PROVIDER_ATTRIBUTES> &values);
// Finds the record and reads every attribute into the entries; false when any step fails.
bool ProviderFindAndRead(PCUNICODE_STRING name, const ProviderAttributeNames &attributes,
                         std::array<RecordDescriptorEntry, PROVIDER_ATTRIBUTES> &entries);

// Given by the release's ProviderCollection.cpp: the handle records are created and opened in,
// for one new collection of the store.
bool ProviderOpenCollection(const STM_CALLBACKS *stm, STM_HANDLE store, const GUID *collection,
                            STM_HANDLE *records);
