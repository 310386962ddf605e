/*
 * Holds the constant table of providers, with every HTTP request put together at compile time by
 * joining string literals. Three request arrays come first, and the rows of METADATA_PROVIDERS
 * point into them and carry their lengths. The assertions at the end tie those lengths to the
 * fixed-size arrays used while fetching.
 */
#include "MetadataProviders.h"

#include <iterator>

// One GET on a fresh connection; extra is the provider's own header line (with its line end) or "".
#define METADATA_REQUEST(host, path, extra)                                                                  \
    "GET " path " HTTP/1.1\r\nHost: " host "\r\nConnection: close\r\n" extra "\r\n"

// Both build settings must be string literals, since they are joined to the neighbouring literals.
#define ENDPOINT TAVRIN_METADATA_ENDPOINT
#define HOST_ROW_3 TAVRIN_METADATA_HOST
#define ROW_2_HEADER "Metadata: true\r\n"
#define ROW_3_HEADER "Metadata-Flavor: Google\r\n"

#define ROW_1_DOCUMENT "/latest/dynamic/instance-identity/document"
#define ROW_2_DOCUMENT "/metadata/instance?api-version=2019-08-15"
#define ROW_3(path) METADATA_REQUEST(HOST_ROW_3, path, ROW_3_HEADER)

namespace {

// The key is null because this row is not combined. CombineAnswers measures every key with strlen,
// so a row with Json set needs a key in each request.
constexpr MetadataRequest ROW_1_REQUESTS[] = {{METADATA_REQUEST(ENDPOINT, ROW_1_DOCUMENT, ""), nullptr}};
constexpr MetadataRequest ROW_2_REQUESTS[] = {
    {METADATA_REQUEST(ENDPOINT, ROW_2_DOCUMENT, ROW_2_HEADER), nullptr}};
// The order here is both the order of the requests and that of the members in the combined object.
constexpr MetadataRequest ROW_3_REQUESTS[] = {
    {ROW_3("/computeMetadata/v1/instance/machine-type"), "machineType"},
    {ROW_3("/computeMetadata/v1/instance/id"), "id"},
    {ROW_3("/computeMetadata/v1/instance/hostname"), "hostname"},
    {ROW_3("/computeMetadata/v1/instance/name"), "name"},
    {ROW_3("/computeMetadata/v1/instance/zone"), "zone"},
    {ROW_3("/computeMetadata/v1/project/numeric-project-id"), "numericProjectId"},
    {ROW_3("/computeMetadata/v1/project/project-id"), "projectId"},
};
} // namespace

// Row 3's name is a label only: its path is not among the seven that are requested.
const InstanceMetadataProvider METADATA_PROVIDERS[METADATA_PROVIDER_COUNT] = {
    {1, ENDPOINT, ROW_1_REQUESTS, std::size(ROW_1_REQUESTS), "http://" ENDPOINT ROW_1_DOCUMENT,
     METADATA_REQUEST(ENDPOINT, "/latest/dynamic/instance-identity/pkcs7", ""), METADATA_PORT, false},
    {2, ENDPOINT, ROW_2_REQUESTS, std::size(ROW_2_REQUESTS), "http://" ENDPOINT ROW_2_DOCUMENT,
     METADATA_REQUEST(ENDPOINT, "/metadata/attested/document?api-version=2019-08-15", ROW_2_HEADER),
     METADATA_PORT, false},
    {3, HOST_ROW_3, ROW_3_REQUESTS, std::size(ROW_3_REQUESTS),
     "http://" HOST_ROW_3 "/computeMetadata/v1/?recursive=true&json=true", nullptr, METADATA_PORT, true},
};

// Every provider's requests, its signature request included, fit the collection's answer slots.
static_assert(std::size(ROW_1_REQUESTS) + 1 <= METADATA_MAX_REQUESTS);
static_assert(std::size(ROW_2_REQUESTS) + 1 <= METADATA_MAX_REQUESTS);
// No slot is added for a signature, as row 3 has none. Its seven requests already fill the seven
// slots, so one more fact needs a larger METADATA_MAX_REQUESTS.
static_assert(std::size(ROW_3_REQUESTS) <= METADATA_MAX_REQUESTS);
