// The TLS files of the cloud link, read as the TLS library will read them when connecting:
// each parses, the key belongs to the certificate, the certificate's dates hold today.
#pragma once

#include <string>
#include <vector>

#include "gateway/app/lint.h"

// Appends one finding per problem of a file that exists (a missing one is the caller's to
// say: the check has its own line for it, the cloud link its own message).
void check_tls_files(const std::string& ca_file, const std::string& cert_file,
                     const std::string& key_file, std::vector<config_finding>& out);
