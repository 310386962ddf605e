// What the container actor collects from the container engine's JSON replies: text lists (one
// counted UTF-16 string that grows item by item), the records of a container, an image and the
// engine, and the walks that fill them from JsonParse's values. The walks keep the replies' text
// as it stands: escapes stay as written.
#pragma once

#include <cstdint>

#include "Pool.h"
#include "RtlTypes.h"
#include "Status.h"

inline constexpr uint32_t POOL_TAG_OCI_TEXT = PoolTag("OciT");

// A container or image id: 32 bytes, written as 64 hexadecimal characters.
inline constexpr uint32_t OCI_ID_BYTES = 32;
inline constexpr uint32_t OCI_ID_HEX_CHARACTERS = 2 * OCI_ID_BYTES;

// 64 hexadecimal UTF-16 characters (either case, exactly 128 bytes) as 32 bytes;
// STATUS_INVALID_PARAMETER (logged with the text) otherwise.
STATUS UnicodeStringToSha256Hash(PCUNICODE_STRING text, uint8_t (&hash)[OCI_ID_BYTES]);

// One counted UTF-16 string. Items are appended after a separator when the list is not empty;
// a list never grows beyond what an event field holds, and an append that fails leaves it as it
// was.
class OciTextList {
public:
    OciTextList() = default;
    ~OciTextList();
    OciTextList(const OciTextList &) = delete;
    OciTextList &operator=(const OciTextList &) = delete;

    // UTF-8 text converted.
    STATUS Append(WCHAR separator, const char *utf8, uint32_t bytes);
    // Another list's text.
    STATUS Append(WCHAR separator, const OciTextList &item);
    // key:value, both UTF-8, after a '|'.
    STATUS AppendKeyed(const char *key, uint32_t keyBytes, const char *value, uint32_t valueBytes);
    // The list holds the converted text alone.
    STATUS Assign(const char *utf8, uint32_t bytes);
    void Clear() { m_Text.Length = 0; }

    bool Empty() const { return m_Text.Length == 0; }
    // A view that lives as long as the list is not changed.
    const UNICODE_STRING *Text() const { return &m_Text; }

private:
    // Room for `more` bytes behind the text.
    STATUS Reserve(uint32_t more);
    // Room for the separator (when the list has text) and `bytes` more; *at is where the item
    // goes. Commit takes the text up to the item's end.
    STATUS Extend(WCHAR separator, uint32_t bytes, WCHAR **at);
    void Commit(const WCHAR *end);

    UNICODE_STRING m_Text{};
};

// The facts of a container inspect reply that the actor reports.
struct ContainerInfo : PoolAllocated {
    OciTextList ImageId; // the top-level "Image" without its 7-character prefix
    uint8_t OomKilled = 0;
    int32_t Pid = -1;
    OciTextList Name;
    OciTextList Cgroup;
    OciTextList Links;
    uint8_t PublishAllPorts = 0;
    uint8_t Privileged = 0;
    uint8_t ReadonlyRootfs = 0;
    OciTextList Devices;
    uint8_t OomKillDisable = 0;
    OciTextList User;
    uint8_t Tty = 0;
    OciTextList Image;
    OciTextList Labels;
    OciTextList Env;        // often secrets: never written to the trace log
    uint32_t IpAddress = 0; // host byte order
    OciTextList Mounts;
};

struct ImageInfo : PoolAllocated {
    OciTextList RepoTags;
    OciTextList RepoDigests;
    OciTextList Labels;
};

struct EngineInfo : PoolAllocated {
    OciTextList Version;
    OciTextList IndexServerAddress;
};

// Each walks a reply body (text[length] is 0) into its record; false when the text is not JSON
// or its objects do not balance.
bool ParseContainerInspectJson(const char *text, uint32_t length, ContainerInfo *info);
bool ParseImageJson(const char *text, uint32_t length, ImageInfo *info);
bool ParseInfoVersionJson(const char *text, uint32_t length, EngineInfo *info);
