/*
 * Process blocking: the module tags the agent attaches to image digests (one table for
 * sha256, one for md5), the system tags that switch exec blocking ("prevention") and network
 * telemetry on, and the verdict of the exec check drawn from them. Every change of a tag
 * table moves the tag generation, so a verdict cached with an image's hashes is recomputed
 * after any change.
 *
 * Tag lists handed to the functions below are lists of `ModuleTag` nodes; every function
 * that takes one consumes it (frees or keeps its nodes).
 */
#ifndef TAVRIN_KM_SERVICEABLE_PROCESS_BLOCKING_H
#define TAVRIN_KM_SERVICEABLE_PROCESS_BLOCKING_H

#include "kernel_message.h"
#include "km_list.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MODULE_TAG_POOL_TAG KM_POOL_TAG('H', 'b', 'p', 'b')

/* Tags whose low 16 bits decide. */
#define MODULE_TAG_ALLOW 46u
#define MODULE_TAG_BLOCK 43u
#define SYSTEM_TAG_PREVENTION 50u
#define SYSTEM_TAG_PREVENTION_ALT 121u
#define SYSTEM_TAG_NETWORK_TELEMETRY 554u

struct ModuleTag {
	KmListEntry Links;
	uint64_t Tag;
};

/* The hashes of an image with the verdict computed for them (image_hash_cache.h). */
struct CachedImageHash {
	uint32_t TagGeneration; /* of the verdict */
	uint16_t BlockReason; /* enum ExecBlockReason */
	uint8_t Md5
		[KERNEL_MESSAGE_MD5_SIZE]; /* zero when not computed (FIPS) */
	uint8_t Sha256[KERNEL_MESSAGE_SHA256_SIZE];
};

/* Registration of the system-call exit probe of network telemetry (the pinned module). */
struct TelemetryOps {
	int (*Register)(void);
	int (*Unregister)(void);
};
void ProcessBlocking_SetTelemetryOps(const struct TelemetryOps *ops);

/* Empty tables, prevention and telemetry off. */
void ProcessBlocking_InitTables(void);
/* Frees every entry of both tables. */
void ProcessBlocking_ClearTables(void);

/* 0, SV_STATUS_INSUFFICIENT_RESOURCES, or (removes) SV_STATUS_INVALID_PARAMETER when the
 * digest has no entry. */
int32_t AddSha256ModuleTags(const uint8_t *digest, KmListEntry *tags);
int32_t RemoveSha256ModuleTags(const uint8_t *digest, KmListEntry *tags);
int32_t AddMd5ModuleTags(const uint8_t *digest, KmListEntry *tags);
int32_t RemoveMd5ModuleTags(const uint8_t *digest, KmListEntry *tags);
/* Sets prevention and telemetry from the tags and (un)registers the telemetry probe: 0. */
int32_t SetCurrentSystemTags(KmListEntry *tags);
void FreeTagList(KmListEntry *tags);

bool ProcessBlocking_PreventionEnabled(void);
bool ProcessBlocking_TelemetryEnabled(void);
uint32_t ProcessBlocking_TagGeneration(void);
/* Whether the digest has an entry, and then a copy of its first `capacity` tags. */
bool ProcessBlocking_GetTags(bool sha256, const uint8_t *digest, uint64_t *tags,
			     size_t capacity, size_t *count);

/*
 * The exec verdict for an image's hashes: EXEC_BLOCK_NONE while prevention is off; else the
 * entry's cached reason when it is as recent as the tag tables, else computed afresh and
 * cached with the current generation. The caller holds the entry.
 */
uint16_t ProcessBlocking_CheckHashes(struct CachedImageHash *entry);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_PROCESS_BLOCKING_H */
