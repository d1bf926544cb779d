// The receiver's and sender's file access: link-safe folders and plain files, from the platform layer.
#pragma once

#include "platform/file_io.h"

namespace core {

using platform::EntryRefused;
using platform::FileStamp;
using platform::InFile;
using platform::OutFile;
using platform::SafeDir;

}  // namespace core
