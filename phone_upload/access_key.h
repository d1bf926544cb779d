// The access key that every request to the phone upload server must carry as query parameter "k".
#pragma once

#include <string>

namespace phone_upload {

// The key in force: loaded or made on first use (see _load_or_make_key), then the same until
// replace_key() swaps it. Safe from any thread.
std::string ACCESS_KEY();

// Makes a new key that takes effect at once (requests with the old one are refused from now on) and
// replaces the stored one atomically, so it stays the key of later runs. Returns whether it was
// stored; when not, the new key still serves this run and the old file is left as it was.
bool replace_key();

// Reads `phone_key.txt` in the data folder; a key of at least 8 characters there is used as it stands.
// Otherwise a new key (9 random bytes, URL-safe Base64 without fill: 12 characters) is written to the
// file (atomically, through a temporary file and a rename), readable and writable by the owner only. When the file cannot be read or written, the new key
// serves this run only.
std::string _load_or_make_key();

// The access key as a query value: percent-encoded where needed (a generated key needs nothing; a
// stored one may hold any characters).
std::string url_key();

// Whether `given` equals the access key, compared in constant time.
bool key_matches(const std::string& given);

}  // namespace phone_upload
