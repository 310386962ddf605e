// The walks over the engine's replies. JsonParse reports values one by one; each walk keeps the
// object depth (the top-level object's members are at depth 1), the top-level section it is in,
// and the list that an array or a labels object feeds.
#include <arpa/inet.h>

#include <cstring>

#include "Json.h"
#include "OciContainerData.h"
#include "Trace.h"

namespace {
// The top-level "Image" value starts with its digest algorithm ("sha256:").
constexpr int32_t IMAGE_ID_PREFIX = 7;
// The longest dotted IPv4 address.
constexpr int32_t IPV4_TEXT_MAX = 15;
// Section members sit at depth 2; values deeper than these depths are not taken.
constexpr uint32_t FIELD_DEPTH_MAX = 3;
// A Pid inside an object nested in State would be at depth 3 and is passed over, while the other
// named fields are still taken at that depth.
constexpr uint32_t PID_DEPTH_MAX = 2;

template <size_t N> bool KeyIs(const char *key, int32_t keyLength, const char (&name)[N])
{
    // N counts the terminator, so "Pid" has N = 4 and matches only a key of 3 bytes. Comparing the
    // lengths first keeps "Image" from matching a longer key that starts with it, and keeps memcmp
    // within a key that need not be terminated.
    return keyLength == int32_t(N - 1) && std::memcmp(key, name, N - 1) == 0;
}

// Every walk's depth: an object end without its start makes the reply unusable.
struct Depth {
    // Counts the open objects; arrays do not change it. In {"State":{"Pid":5}} it goes to 1, then
    // 2 where Pid is read, and back to 0 at the end.
    uint32_t Value = 0;
    bool Invalid = false;

    // False (logged) for an object end at depth 0.
    bool Close()
    {
        // Value is unsigned, so taking 1 from 0 would wrap to a huge depth instead of going
        // negative.
        if (Value == 0) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid JSON");
            Invalid = true;
            return false;
        }
        Value--;
        return true;
    }
};

// What every walk keeps: its depth, and whether the reply can be used.
class Walk {
public:
    // Once true it stays true, because nothing resets the flag.
    bool Invalid() const { return m_Depth.Invalid; }
    // A reply cut short leaves objects open: its facts are not whole.
    bool Balanced() const { return !m_Depth.Invalid && m_Depth.Value == 0; }

protected:
    // The walks raise the depth themselves at an object start and lower it only through Close,
    // which guards against the underflow.
    Depth m_Depth;
};

void AppendItem(OciTextList *list, WCHAR separator, const char *text, uint32_t bytes)
{
    // A failed append is logged but does not fail the parse, so one lost item does not cost the
    // whole reply.
    if (QV_FAILED(list->Append(separator, text, bytes))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to append string to list");
    }
}

void AppendEntry(OciTextList *list, const OciTextList &entry)
{
    // '|' separates whole entries, while the values inside an entry were joined with ','.
    if (QV_FAILED(list->Append(u'|', entry))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to append string to list");
    }
}

void AppendPair(OciTextList *list, const char *key, int32_t keyLength, const char *value, int32_t valueLength)
{
    // For labels the member name is data too, so the key is stored along with its value.
    if (QV_FAILED(list->AppendKeyed(key, uint32_t(keyLength), value, uint32_t(valueLength)))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to append keyed string to list");
    }
}

// A dotted IPv4 address in host byte order; 0 for anything else.
uint32_t ParseIpv4(const char *text, int32_t length)
{
    char copy[IPV4_TEXT_MAX + 1] = {};
    in_addr address{};
    // This test must come before the copy, which has room for 15 characters and a terminator.
    if (length > IPV4_TEXT_MAX) {
        return 0;
    }
    std::memcpy(copy, text, size_t(length));
    return inet_pton(AF_INET, copy, &address) == 1 ? ntohl(address.s_addr) : 0;
}

// Picks the container's facts out of an inspect reply. Section flags tell which top-level object
// is open, and the list pointers tell where strings go while a collected array or the labels
// object is open. A value is taken only if the flags, the depth and its key all agree, since the
// same key can occur in several places.
class ContainerWalk : public Walk {
public:
    explicit ContainerWalk(ContainerInfo *info) : m_Info(info) {}

    void Take(uint32_t kind, const char *key, int32_t keyLength, const char *string, int32_t stringLength,
              int64_t value)
    {
        switch (kind) {
        case JSON_KIND_OBJECT_START:
            ObjectStart(key, keyLength);
            break;
        case JSON_KIND_OBJECT_END:
            ObjectEnd();
            break;
        case JSON_KIND_ARRAY_START:
            ArrayStart(key, keyLength);
            break;
        case JSON_KIND_ARRAY_END:
            // Lists are not stacked: a start replaces the current list and an end clears it, so
            // strings after the array go back to being matched by key.
            m_List = nullptr;
            m_EntryList = false;
            break;
        case JSON_KIND_STRING:
            String(key, keyLength, string, stringLength);
            break;
        case JSON_KIND_BOOLEAN:
            Boolean(key, keyLength, value == 1);
            break;
        case JSON_KIND_INTEGER:
            // Pid is the only integer taken from the reply; it is narrowed to 32 bits.
            if (m_State && m_Depth.Value <= PID_DEPTH_MAX && KeyIs(key, keyLength, "Pid")) {
                m_Info->Pid = int32_t(value);
            }
            break;
        default:
            break;
        }
    }

private:
    void ObjectStart(const char *key, int32_t keyLength)
    {
        // The depth is read before it is raised, so a section's own start is seen at depth 1 and
        // its members at depth 2. All four flags are set anew here, which leaves at most one of
        // them true.
        if (m_Depth.Value == 1) {
            m_Config = KeyIs(key, keyLength, "Config");
            m_HostConfig = KeyIs(key, keyLength, "HostConfig");
            m_State = KeyIs(key, keyLength, "State");
            m_NetworkSettings = KeyIs(key, keyLength, "NetworkSettings");
        } else if (m_Config && KeyIs(key, keyLength, "Labels")) {
            m_KeyedList = &m_Info->Labels;
        }
        m_Depth.Value++;
    }

    void ObjectEnd()
    {
        // The end of an object in Mounts or Devices completes one entry. Clearing m_Entry keeps
        // its values out of the next one.
        if (m_List != nullptr && m_EntryList) {
            AppendEntry(m_List, m_Entry);
            m_Entry.Clear();
        } else {
            // Without this reset, later strings of Config would be stored as labels.
            m_KeyedList = nullptr;
        }
        // Depth 1 after closing means a top-level section has just ended. The flags must be
        // dropped then, or members of the next objects would count as part of it.
        if (m_Depth.Close() && m_Depth.Value == 1) {
            m_Config = m_HostConfig = m_State = m_NetworkSettings = false;
        }
    }

    void ArrayStart(const char *key, int32_t keyLength)
    {
        // Starting from no list means that an array not named below collects nothing.
        m_List = nullptr;
        m_EntryList = false;
        // Only the top-level Mounts array is taken; one of the same name inside a section is at
        // depth 2 or more.
        if (m_Depth.Value == 1 && KeyIs(key, keyLength, "Mounts")) {
            m_List = &m_Info->Mounts;
            m_EntryList = true;
        } else if (m_Config && KeyIs(key, keyLength, "Env")) {
            m_List = &m_Info->Env;
        } else if (m_HostConfig && KeyIs(key, keyLength, "Links")) {
            m_List = &m_Info->Links;
        } else if (m_HostConfig && KeyIs(key, keyLength, "Devices")) {
            m_List = &m_Info->Devices;
            m_EntryList = true;
        }
    }

    void Assign(OciTextList *field, const char *text, int32_t length)
    {
        // Assign has logged why a value was skipped.
        (void)field->Assign(text, uint32_t(length));
    }

    void String(const char *key, int32_t keyLength, const char *text, int32_t length)
    {
        // An open array comes first, then labels, then the named fields. A mount with the strings
        // "bind" and "/data" adds both to m_Entry with ',', and the object's end moves them to
        // Mounts as one entry. Their keys are not kept, so the order is that of the reply. An Env
        // string goes straight to its list with '|'.
        if (m_List != nullptr) {
            if (m_EntryList) {
                AppendItem(&m_Entry, u',', text, uint32_t(length));
            } else {
                AppendItem(m_List, u'|', text, uint32_t(length));
            }
        } else if (m_KeyedList != nullptr) {
            AppendPair(m_KeyedList, key, keyLength, text, length);
        } else if (m_Depth.Value == 1) {
            // Image has two meanings: at the top level it is the digest that becomes ImageId, and
            // inside Config it is the text stored as Image.
            if (KeyIs(key, keyLength, "Image")) {
                // A value too short for its prefix leaves the id empty, which no reply accepts.
                if (length >= IMAGE_ID_PREFIX) {
                    // From a value of 71 characters, 7 of prefix and 64 of digits, the 64 digits
                    // remain, which the reply needs for its 32-byte id.
                    Assign(&m_Info->ImageId, text + IMAGE_ID_PREFIX, length - IMAGE_ID_PREFIX);
                }
            } else if (KeyIs(key, keyLength, "Name")) {
                Assign(&m_Info->Name, text, length);
            }
        } else if (m_Depth.Value <= FIELD_DEPTH_MAX) {
            if (m_HostConfig && KeyIs(key, keyLength, "Cgroup")) {
                Assign(&m_Info->Cgroup, text, length);
            } else if (m_Config && KeyIs(key, keyLength, "User")) {
                Assign(&m_Info->User, text, length);
            } else if (m_Config && KeyIs(key, keyLength, "Image")) {
                Assign(&m_Info->Image, text, length);
            } else if (m_NetworkSettings && KeyIs(key, keyLength, "IPAddress")) {
                // An address listed per network, under Networks and the network's name, is at
                // depth 4 and does not get here.
                m_Info->IpAddress = ParseIpv4(text, length);
            }
        }
    }

    void Boolean(const char *key, int32_t keyLength, bool value)
    {
        // Among a mount's booleans only RW is kept, as text within the entry. The return keeps the
        // others away from the flag fields below.
        if (m_List == &m_Info->Mounts) {
            if (KeyIs(key, keyLength, "RW")) {
                // 4 and 5 are the lengths of "true" and "false" and must follow the text.
                AppendItem(&m_Entry, u',', value ? "true" : "false", value ? 4 : 5);
            }
            return;
        }
        // Flags are only ever raised: a false or absent value leaves the field as the record was
        // created.
        if (!value || m_Depth.Value > FIELD_DEPTH_MAX) {
            return;
        }
        uint8_t *field = nullptr;
        if (m_State && KeyIs(key, keyLength, "OOMKilled")) {
            field = &m_Info->OomKilled;
        } else if (m_HostConfig && KeyIs(key, keyLength, "PublishAllPorts")) {
            field = &m_Info->PublishAllPorts;
        } else if (m_HostConfig && KeyIs(key, keyLength, "Privileged")) {
            field = &m_Info->Privileged;
        } else if (m_HostConfig && KeyIs(key, keyLength, "ReadonlyRootfs")) {
            field = &m_Info->ReadonlyRootfs;
        } else if (m_HostConfig && KeyIs(key, keyLength, "OomKillDisable")) {
            field = &m_Info->OomKillDisable;
        } else if (m_Config && KeyIs(key, keyLength, "Tty")) {
            field = &m_Info->Tty;
        }
        if (field != nullptr) {
            *field = 1;
        }
    }

    // The walk does not own the record; its list pointers refer to members of it, so it must
    // outlive the walk.
    ContainerInfo *m_Info;
    bool m_Config = false;
    bool m_HostConfig = false;
    bool m_State = false;
    bool m_NetworkSettings = false;
    // The list an array feeds; mounts and devices gather each object's values into m_Entry first.
    OciTextList *m_List = nullptr;
    bool m_EntryList = false;
    OciTextList m_Entry;
    // Set only while the Labels object of Config is open.
    OciTextList *m_KeyedList = nullptr;
};

// Collects the two name lists from the top level of an image reply and the labels from its
// ContainerConfig section.
class ImageWalk : public Walk {
public:
    explicit ImageWalk(ImageInfo *info) : m_Info(info) {}

    void Take(uint32_t kind, const char *key, int32_t keyLength, const char *string, int32_t stringLength,
              int64_t)
    {
        switch (kind) {
        case JSON_KIND_OBJECT_START:
            // ContainerConfig opens at depth 1 and its Labels at depth 2, so the label strings
            // arrive at depth 3, the deepest that is still taken.
            if (m_Depth.Value == 1) {
                m_ContainerConfig = KeyIs(key, keyLength, "ContainerConfig");
            } else if (m_ContainerConfig && KeyIs(key, keyLength, "Labels")) {
                m_Labels = true;
            }
            m_Depth.Value++;
            break;
        case JSON_KIND_OBJECT_END:
            // The first object end after Labels began stops the collecting, so later strings of
            // ContainerConfig are not taken for labels.
            m_Labels = false;
            if (m_Depth.Close() && m_Depth.Value == 1) {
                m_ContainerConfig = false;
            }
            break;
        case JSON_KIND_ARRAY_START:
            // Any other array, or one below the top level, sets no list and its strings are not
            // collected.
            m_List = m_Depth.Value != 1                     ? nullptr
                     : KeyIs(key, keyLength, "RepoTags")    ? &m_Info->RepoTags
                     : KeyIs(key, keyLength, "RepoDigests") ? &m_Info->RepoDigests
                                                            : nullptr;
            break;
        case JSON_KIND_ARRAY_END:
            m_List = nullptr;
            break;
        case JSON_KIND_STRING:
            if (m_List != nullptr) {
                AppendItem(m_List, u'|', string, uint32_t(stringLength));
            } else if (m_Labels && m_Depth.Value <= FIELD_DEPTH_MAX) {
                AppendPair(&m_Info->Labels, key, keyLength, string, stringLength);
            }
            break;
        default:
            break;
        }
    }

private:
    ImageInfo *m_Info;
    bool m_ContainerConfig = false;
    bool m_Labels = false;
    OciTextList *m_List = nullptr;
};

// Takes two strings from the top level and needs no section flags. The depth test matters because
// a version reply also has Version members inside its component objects, which must not replace
// the engine's own.
class EngineWalk : public Walk {
public:
    explicit EngineWalk(EngineInfo *info) : m_Info(info) {}

    void Take(uint32_t kind, const char *key, int32_t keyLength, const char *string, int32_t stringLength,
              int64_t)
    {
        if (kind == JSON_KIND_OBJECT_START) {
            m_Depth.Value++;
        } else if (kind == JSON_KIND_OBJECT_END) {
            (void)m_Depth.Close();
        } else if (kind == JSON_KIND_STRING && m_Depth.Value == 1) {
            if (KeyIs(key, keyLength, "Version")) {
                (void)m_Info->Version.Assign(string, uint32_t(stringLength));
            } else if (KeyIs(key, keyLength, "IndexServerAddress")) {
                (void)m_Info->IndexServerAddress.Assign(string, uint32_t(stringLength));
            }
        }
    }

private:
    EngineInfo *m_Info;
};

// Runs a walk over the text; after an unbalanced object end the walk takes nothing more, and a
// reply whose objects are not all closed is refused.
template <class Kind> bool RunWalk(const char *text, uint32_t length, Kind *walk)
{
    // The lambda captures nothing, so it can be passed as a plain function pointer; the walk
    // travels through context.
    auto callback = [](void *context, uint32_t kind, const char *key, int32_t keyLength, const char *string,
                       int32_t stringLength, int64_t value) {
        auto *self = static_cast<Kind *>(context);
        // JsonParse is not stopped by a bad object end, so the remaining values are dropped here
        // instead.
        if (!self->Invalid()) {
            self->Take(kind, key, keyLength, string, stringLength, value);
        }
    };
    if (QV_FAILED(JsonParse(text, length, callback, walk))) {
        return false;
    }
    // An invalid walk was already logged by Close, so only a reply with objects left open is
    // logged here.
    if (!walk->Balanced() && !walk->Invalid()) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid JSON");
    }
    return walk->Balanced();
}
} // namespace

bool ParseContainerInspectJson(const char *text, uint32_t length, ContainerInfo *info)
{
    // Each call has a new walk, so no depth or section carries over from an earlier reply.
    ContainerWalk walk(info);
    return RunWalk(text, length, &walk);
}

bool ParseImageJson(const char *text, uint32_t length, ImageInfo *info)
{
    ImageWalk walk(info);
    return RunWalk(text, length, &walk);
}

bool ParseInfoVersionJson(const char *text, uint32_t length, EngineInfo *info)
{
    // Called once for each of the two engine replies with the same record; members that a reply
    // lacks keep what the earlier one stored.
    EngineWalk walk(info);
    return RunWalk(text, length, &walk);
}
