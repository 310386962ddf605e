// Any bytes as an engine reply body, walked as a container, an image and the engine's version and
// info: whatever the text, the walks read nothing outside it and every text list stays a whole
// counted string within its buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Json.h"
#include "OciContainerData.h"

namespace {

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void CheckList(const OciTextList &list)
{
    const UNICODE_STRING *text = list.Text();
    Check(text->Length % sizeof(WCHAR) == 0 && text->Length <= text->MaximumLength);
    Check(text->Length == 0 || text->Buffer != nullptr);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > JSON_MAXIMUM_TEXT) {
        return 0;
    }
    // Exactly the text and its terminator, so a read past it is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const auto length = uint32_t(size);

    ContainerInfo container;
    (void)ParseContainerInspectJson(text.data(), length, &container);
    for (const OciTextList *list :
         {&container.ImageId, &container.Name, &container.Cgroup, &container.Links, &container.Devices,
          &container.User, &container.Image, &container.Labels, &container.Env, &container.Mounts}) {
        CheckList(*list);
    }
    ImageInfo image;
    (void)ParseImageJson(text.data(), length, &image);
    CheckList(image.RepoTags);
    CheckList(image.RepoDigests);
    CheckList(image.Labels);

    EngineInfo engine;
    (void)ParseInfoVersionJson(text.data(), length, &engine);
    CheckList(engine.Version);
    CheckList(engine.IndexServerAddress);
    return 0;
}
