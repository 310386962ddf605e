// Certificate pins of the cloud endpoint, written from the certificate they pin.
#pragma once

#include <filesystem>
#include <string>

#include "ConfigSource.h"

// A pin's source: {"certificate": "cloud.pem", "chain": 1} (PEM or DER file; a relative path
// starts at baseDirectory) becomes {"derLength": n, "chain": 1, "digest": {"hex": SHA-256 of the
// DER bytes}}; a pin already given in that form passes unchanged. "test": true marks a pin of a
// test certificate, which a release build refuses.
Json DeriveCertificatePin(const Json &source, bool release, const std::filesystem::path &baseDirectory,
                          const std::string &what);
