// A fresh installation directory per test, set as Home.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/paths.h"

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/velto-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    config::SetHome(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  void write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string read(const std::string& path) {
    auto r = config::ReadFile(path);
    // A failed read becomes visible text, so a comparison fails showing it instead of
    // dereferencing an empty result.
    return r ? *r : "<missing>";
  }
  // Keeps the permission bits and masks off the file type; 0 stands for a failed stat.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string home_;
};
