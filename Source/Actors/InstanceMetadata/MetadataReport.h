// Sending what a collection found: unchanged results are held back until the repeat limit (the
// collection request's route value) is reached, anything else goes out at once as InstanceMetadata
// and becomes the cached result.
#pragma once

#include <cstdint>

#include "EventThrow.h"
#include "IEventBus.h"
#include "MetadataExchange.h"
#include "RtlTypes.h"

// The texts of the last InstanceMetadata event and the collections since. Plain data: its owner
// frees it with ReleaseMetadataCache.
struct MetadataCache {
    UNICODE_STRING Metadata;
    UNICODE_STRING Signature;
    uint32_t RepeatCount;
};

void ReleaseMetadataCache(MetadataCache *cache);

// Counts the collection; true when its count is still below the limit and both texts equal the
// cached ones (an unsigned result, having no cached signature, is never held back).
bool HoldBackRepeat(MetadataCache *cache, uint32_t limit, const MetadataTexts &texts);

// Throws InstanceMetadata with the provider's id and name, the metadata and the signature (when
// there is one); the cache then takes over the texts and the count starts again.
void ThrowAndCache(IEventBus *bus, uint32_t providerId, PCUNICODE_STRING name, const ThrowMessages &messages,
                   MetadataTexts *texts, MetadataCache *cache);
