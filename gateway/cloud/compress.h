// Compression of batch messages (`compress`): one byte naming the method, then the batch's
// JSON compressed: 'd' raw deflate (zlib, no header), 'z' zstd (one frame). An uncompressed
// batch is the JSON itself, whose first byte is '{'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class compression { none, deflate, zstd };

// "none", "deflate", "zstd"; nullopt for any other word.
std::optional<compression> compression_named(std::string_view word);

// The message for a batch's JSON. False (out untouched) when the library failed.
bool frame_batch(compression c, std::string_view json, std::string& out);
