// A fresh folder under the system's temporary folder, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "core/random.h"

namespace test {

class TempDir {
public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("vantelo-test-" + core::random_token(9))) {
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace test
