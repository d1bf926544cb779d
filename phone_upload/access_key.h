// The access key that every request to the phone upload server must carry as query parameter "k".
#pragma once

#include <string>

namespace phone_upload {

// The process's key: loaded or made on first use (see _load_or_make_key), unchanged afterwards.
const std::string& ACCESS_KEY();

// Reads `phone_key.txt` in the data folder; a key of at least 8 characters there is used as it stands.
// Otherwise a new key (9 random bytes, URL-safe Base64 without fill: 12 characters) is written to the
// file, readable and writable by the owner only. When the file cannot be read or written, the new key
// serves this run only.
std::string _load_or_make_key();

// The access key as a query value: percent-encoded where needed (a generated key needs nothing; a
// stored one may hold any characters).
std::string url_key();

// Whether `given` equals the access key, compared in constant time.
bool key_matches(const std::string& given);

}  // namespace phone_upload
