/*
 * Decides whether a result is a repeat and, when it is sent, moves its texts into the cache.
 * HoldBackRepeat counts and compares; ThrowAndCache starts the count again, throws and replaces
 * the cached texts. Both change the caller's MetadataCache without a lock, so calls on one cache
 * must not overlap.
 */
#include "MetadataReport.h"

#include "InstanceMetadataEvents.h"
#include "Rtl.h"

void ReleaseMetadataCache(MetadataCache *cache)
{
    RtlFreeUnicodeString(&cache->Metadata);
    RtlFreeUnicodeString(&cache->Signature);
}

bool HoldBackRepeat(MetadataCache *cache, uint32_t limit, const MetadataTexts &texts)
{
    // With limit 3, the two collections after a throw count 1 and 2 and can be held back; the next
    // reaches 3 and is sent. Limits 0 and 1 hold nothing back.
    cache->RepeatCount++;
    return cache->RepeatCount < limit && cache->Metadata.Length != 0 &&
           RtlEqualUnicodeString(&texts.Metadata, &cache->Metadata, false) &&
           cache->Signature.Buffer != nullptr && texts.Signature.Buffer != nullptr &&
           RtlEqualUnicodeString(&texts.Signature, &cache->Signature, false);
}

void ThrowAndCache(IEventBus *bus, uint32_t providerId, PCUNICODE_STRING name, const ThrowMessages &messages,
                   MetadataTexts *texts, MetadataCache *cache)
{
    cache->RepeatCount = 0;
    auto fields =
        EventFields(METADATA_FIELD_PROVIDER_ID, &providerId, METADATA_FIELD_PROVIDER_NAME, name,
                    METADATA_FIELD_METADATA, &texts->Metadata, METADATA_FIELD_SIGNATURE, &texts->Signature);
    // The signature is the fourth pair, index 3. Blanking it leaves the field out of the event
    // instead of sending an empty text.
    if (texts->Signature.Buffer == nullptr) {
        fields[3] = FieldPair{0, nullptr};
    }
    (void)PopulateAndThrow(bus, EVENT_ID_INSTANCE_METADATA, fields.data(), ThrowMode::Queued, messages);
    // The cache takes over the texts the event was filled from (the event holds copies).
    ReleaseMetadataCache(cache);
    cache->Metadata = texts->Metadata;
    cache->Signature = texts->Signature;
    // The struct copies above moved the buffers, so texts is cleared to keep them from being freed
    // twice.
    texts->Metadata = {};
    texts->Signature = {};
}
